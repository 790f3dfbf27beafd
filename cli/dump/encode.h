// Values as each target writes them: PostgreSQL's COPY text format, SQLite literals and CSV
// fields. A value the column cannot hold as it is gets changed the least a target allows, and
// every change is counted per column for the report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dump/out_buffer.h"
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

  // Appends the values of `values` (one per column of the plan), `separator` between them and
  // `end` after the last; `row` (1-based) is for the report.
  void append_row(OutBuffer& out, const Row& values, char separator, std::string_view end,
                  uint64_t row);

  // Appends `text` as a text field (a CSV header's names).
  void append_name(OutBuffer& out, std::string_view text) {
    ColumnIssues ignored;
    out.done(put_text(out, text, ignored));
  }

  const std::vector<ColumnIssues>& issues() const { return issues_; }

 private:
  // Each writes one value at the end of `out` and returns where it ends (for out.done()).
  char* put_value(OutBuffer& out, size_t column, const Value& v, uint64_t row);
  char* put_text(OutBuffer& out, std::string_view text, ColumnIssues& issues);
  char* put_bytes(OutBuffer& out, std::string_view bytes);
  char* put_number(OutBuffer& out, const Column& c, const Value& v, ColumnIssues& issues,
                   uint64_t row);
  char* put_calendar(OutBuffer& out, const Column& c, const Value& v, ColumnIssues& issues,
                     uint64_t row);
  char* unfit(OutBuffer& out, const Value& v, ColumnIssues& issues, uint64_t row);
  char* put_null(char* p) const;

  // The integers each column takes as they are (the common case, written without the checks
  // of put_value); `int_column_` is false for columns that take no integers so.
  struct IntRange {
    bool int_column = false;
    int64_t low = 0, high = 0;
  };

  Target target_;
  const TablePlan& plan_;
  std::unique_ptr<CodePage> codepage_;
  std::vector<ColumnIssues> issues_;
  std::vector<IntRange> ints_;
  std::string scratch_;
};

}  // namespace tessaly::dump
