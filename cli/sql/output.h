// Printing result sets in the formats of tessaly-sql: aligned table, CSV (RFC 4180) and JSON.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "sql/options.h"
#include "tessaly/sql.h"

namespace tessaly::sqltool {

// Appends `s` as a JSON string literal: UTF-8 passed through, control characters escaped.
void append_json_string(std::string& out, std::string_view s);

// Writes one result set after another to a stream, reading each row by row, so a dump of a
// large table needs no more memory than a row (the table format holds a first batch of rows to
// size its columns).
class ResultWriter {
 public:
  ResultWriter(std::ostream& out, OutputFormat format) : out_(out), format_(format) {}
  // Returns the number of rows written.
  uint64_t write(ResultSet& rows);

 private:
  uint64_t write_table(ResultSet& rows);
  uint64_t write_csv(ResultSet& rows);
  uint64_t write_json(ResultSet& rows);

  std::ostream& out_;
  OutputFormat format_;
  int written_ = 0;  // result sets so far: the text formats separate them by a blank line
};

// A value as text for the text formats: NULL empty, character data without trailing blanks,
// dates and times ISO, logicals true/false, decimals with their scale, binary as hex.
std::string display_text(const Value& v, FieldType column_type);

}  // namespace tessaly::sqltool
