// Writes tables and values as the tagged JSON that the interoperability scripts compare. Both
// the engine's dump and the "what we meant to write" model use this one encoding, so a
// difference the scripts find is a difference in the data, not in the printing.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tessaly/schema.h"
#include "tessaly/value.h"

namespace tessaly::interop {

// A JSON string literal (UTF-8 passed through, control characters escaped).
std::string json_string(const std::string& s);

// null, true/false, integers as numbers, doubles as numbers (17 significant digits), and the
// kinds JSON lacks as one-member objects: {"decimal":"12.50"}, {"date":"YYYY-MM-DD"},
// {"time":"HH:MM:SS.mmm"}, {"timestamp":"YYYY-MM-DD HH:MM:SS.mmm"}, {"hex":"00ff"}.
std::string value_json(const Value& v);

// {"fields":[{"name","type","native","size","decimals","nullable"}],"key_fields":n,"rows":[[...]]}
void write_table_json(std::ostream& out, const Schema& schema, const std::vector<Row>& rows);

}  // namespace tessaly::interop
