#include "tessaly/schema.h"

#include <cctype>

namespace tessaly {

const char* field_type_name(FieldType t) {
  switch (t) {
    case FieldType::kChar:
      return "CHAR";
    case FieldType::kVarChar:
      return "VARCHAR";
    case FieldType::kNumeric:
      return "NUMERIC";
    case FieldType::kShort:
      return "SMALLINT";
    case FieldType::kLong:
      return "INTEGER";
    case FieldType::kAutoInc:
      return "AUTOINC";
    case FieldType::kDouble:
      return "FLOAT";
    case FieldType::kCurrency:
      return "MONEY";
    case FieldType::kBcd:
      return "BCD";
    case FieldType::kDate:
      return "DATE";
    case FieldType::kTime:
      return "TIME";
    case FieldType::kTimestamp:
      return "TIMESTAMP";
    case FieldType::kLogical:
      return "BOOLEAN";
    case FieldType::kMemo:
      return "MEMO";
    case FieldType::kFmtMemo:
      return "FMTMEMO";
    case FieldType::kBlob:
      return "BLOB";
    case FieldType::kOle:
      return "OLE";
    case FieldType::kGraphic:
      return "GRAPHIC";
    case FieldType::kBytes:
      return "BYTES";
    case FieldType::kVarBinary:
      return "VARBINARY";
  }
  return "UNKNOWN";
}

Value::Kind value_kind_of(FieldType t) {
  switch (t) {
    case FieldType::kChar:
    case FieldType::kVarChar:
    case FieldType::kMemo:
    case FieldType::kFmtMemo:
      return Value::Kind::kText;
    case FieldType::kNumeric:
    case FieldType::kBcd:
      return Value::Kind::kDecimal;
    case FieldType::kShort:
    case FieldType::kLong:
    case FieldType::kAutoInc:
      return Value::Kind::kInt;
    case FieldType::kDouble:
      return Value::Kind::kDouble;
    case FieldType::kCurrency:
      return Value::Kind::kDecimal;
    case FieldType::kDate:
      return Value::Kind::kDate;
    case FieldType::kTime:
      return Value::Kind::kTime;
    case FieldType::kTimestamp:
      return Value::Kind::kTimestamp;
    case FieldType::kLogical:
      return Value::Kind::kBool;
    case FieldType::kBlob:
    case FieldType::kOle:
    case FieldType::kGraphic:
    case FieldType::kBytes:
    case FieldType::kVarBinary:
      return Value::Kind::kBytes;
  }
  return Value::Kind::kNull;
}

std::optional<size_t> Schema::find(const std::string& name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    const std::string& f = fields_[i].name;
    if (f.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < f.size() && same; ++k) {
      same = std::tolower(static_cast<unsigned char>(f[k])) ==
             std::tolower(static_cast<unsigned char>(name[k]));
    }
    if (same) return i;
  }
  return std::nullopt;
}

}  // namespace tessaly
