// Values as each target writes them: PostgreSQL's COPY text format, SQLite literals and CSV
// fields. A value the column cannot hold as it is gets changed the least a target allows, and
// every change is counted per column for the report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dump/plan.h"
#include "tessaly/codepage.h"
#include "tessaly/value.h"

namespace tessaly::dump {

// The changes made to one column's values.
struct ColumnIssues {
  uint64_t nul = 0;           // texts whose NUL bytes became U+FFFD (PostgreSQL)
  uint64_t invalid_utf8 = 0;  // texts with bytes that are no UTF-8, which became U+FFFD
  uint64_t unfit = 0;         // values outside the column type's range, written as NULL
  std::string first_unfit;    // "row N: VALUE" of the first of them
};

// The character PostgreSQL gets for a NUL byte, and every target for bytes that are no UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

class ValueEncoder {
 public:
  // `codepage`: the table's Windows code page, for binary values in text columns.
  ValueEncoder(Target target, const TablePlan& plan, int codepage);

  // Appends the value of column `column` of row `row` (1-based, for the report).
  void append(std::string& out, size_t column, const Value& v, uint64_t row);

  // Appends `text` as a text field (a CSV header's names).
  void append_name(std::string& out, std::string_view text) {
    ColumnIssues ignored;
    append_text(out, text, ignored);
  }

  const std::vector<ColumnIssues>& issues() const { return issues_; }

 private:
  void append_text(std::string& out, std::string_view text, ColumnIssues& issues);
  void append_bytes(std::string& out, std::string_view bytes);
  void append_number(std::string& out, const Column& c, const Value& v, ColumnIssues& issues,
                     uint64_t row);
  void append_calendar(std::string& out, const Column& c, const Value& v, ColumnIssues& issues,
                       uint64_t row);
  void unfit(std::string& out, const Value& v, ColumnIssues& issues, uint64_t row);
  void append_null(std::string& out) const;

  Target target_;
  const TablePlan& plan_;
  std::unique_ptr<CodePage> codepage_;
  std::vector<ColumnIssues> issues_;
  std::string scratch_;
};

// Number formatting without allocation, shared by the encoders and the tests' readers.
void append_int(std::string& out, int64_t v);
void append_decimal(std::string& out, const Decimal& d);
void append_double(std::string& out, double v);  // shortest form that reads back exactly
void append_hex(std::string& out, std::string_view bytes);

}  // namespace tessaly::dump
