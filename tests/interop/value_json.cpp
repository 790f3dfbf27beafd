#include "value_json.h"

#include <cstdio>

#include "sql/output.h"

namespace tessaly::interop {

std::string json_string(const std::string& s) {
  std::string out;
  sqltool::append_json_string(out, s);
  return out;
}

static std::string tagged(const char* tag, const std::string& text) {
  return std::string("{\"") + tag + "\":" + json_string(text) + "}";
}

std::string value_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return v.as_bool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.as_int());
    case Value::Kind::kDouble: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", v.as_double());
      std::string text = buf;
      // Always a '.' or an exponent, so that JSON readers keep it a floating-point number.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return text;
    }
    case Value::Kind::kDecimal:
      return tagged("decimal", v.as_decimal().to_string());
    case Value::Kind::kText:
      return json_string(v.as_text());
    case Value::Kind::kDate:
      return tagged("date", cal::format_date(v.as_date()));
    case Value::Kind::kTime:
      return tagged("time", cal::format_time(v.as_time(), true));
    case Value::Kind::kTimestamp:
      return tagged("timestamp", cal::format_timestamp(v.as_timestamp(), true));
    case Value::Kind::kBytes: {
      static const char* digits = "0123456789abcdef";
      std::string hex;
      for (unsigned char c : v.as_bytes()) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      return tagged("hex", hex);
    }
  }
  return "null";
}

void write_table_json(std::ostream& out, const Schema& schema, const std::vector<Row>& rows) {
  out << "{\"fields\":[";
  for (size_t i = 0; i < schema.size(); ++i) {
    const Field& f = schema[i];
    out << (i ? ",\n" : "\n") << "{\"name\":" << json_string(f.name)
        << ",\"type\":" << json_string(field_type_name(f.type))
        << ",\"native\":" << static_cast<int>(f.native) << ",\"size\":" << f.size
        << ",\"decimals\":" << f.decimals << ",\"nullable\":" << (f.nullable ? "true" : "false")
        << "}";
  }
  out << "],\n\"key_fields\":" << schema.key_fields << ",\n\"rows\":[";
  for (size_t r = 0; r < rows.size(); ++r) {
    out << (r ? ",\n[" : "\n[");
    for (size_t i = 0; i < rows[r].size(); ++i) out << (i ? "," : "") << value_json(rows[r][i]);
    out << "]";
  }
  out << "]}\n";
}

}  // namespace tessaly::interop
