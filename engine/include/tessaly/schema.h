// Field and table descriptions shared by both formats and the SQL engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaly/collation.h"
#include "tessaly/value.h"

namespace tessaly {

// The logical field types of both formats. A format keeps its own type code in Field::native.
enum class FieldType : uint8_t {
  kChar,      // fixed-width text: dBASE C, Paradox Alpha
  kVarChar,   // VFP V
  kNumeric,   // dBASE N and F: decimal text of a width with decimals
  kShort,     // Paradox Short (16-bit)
  kLong,      // Paradox Long, dBASE 7 / VFP I (32-bit)
  kAutoInc,   // Paradox +, dBASE 7 +, VFP I with autoincrement
  kDouble,    // Paradox Number, dBASE 7 O, VFP B
  kCurrency,  // Paradox $ (a double), VFP Y (int64 / 10^4)
  kBcd,       // Paradox # (decimals in Field::decimals)
  kDate,
  kTime,
  kTimestamp,  // Paradox @, dBASE 7 @, VFP T
  kLogical,
  kMemo,       // text memo: dBASE M, Paradox M
  kFmtMemo,    // Paradox F
  kBlob,       // binary memo: Paradox B, dBASE B (IV+), VFP W, binary M
  kOle,        // Paradox O, dBASE/FoxPro G
  kGraphic,    // Paradox G, FoxPro P
  kBytes,      // Paradox Y: fixed-width binary
  kVarBinary,  // VFP Q
};

// The name a user sees for a type ("CHAR", "NUMERIC", ...).
const char* field_type_name(FieldType t);
// The value kind a field of this type reads as (Paradox currency: kDouble, see kCurrency).
Value::Kind value_kind_of(FieldType t);

struct Field {
  std::string name;  // UTF-8
  FieldType type = FieldType::kChar;
  int size = 0;           // declared size: width of C/N/Alpha/Bytes, memo's in-record size
  int decimals = 0;       // N/F decimals, BCD digits after the point
  bool nullable = false;  // VFP null flag present
  uint8_t native = 0;     // format's own type code: dBASE letter or Paradox type byte
  bool binary = false;    // VFP C/M/V "binary" (NOCPTRANS) flag
};

class Schema {
 public:
  Schema() = default;
  explicit Schema(std::vector<Field> fields) : fields_(std::move(fields)) {}

  size_t size() const { return fields_.size(); }
  const Field& operator[](size_t i) const { return fields_[i]; }
  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& mutable_fields() { return fields_; }
  // Index of the field named `name` (case-insensitive, ASCII and UTF-8 letters as bytes).
  std::optional<size_t> find(const std::string& name) const;

  // Paradox: number of leading key fields (0 for unkeyed and for dBASE tables).
  int key_fields = 0;
  // How the table orders its character values (Paradox sort order, dBASE language driver).
  Collation collation = Collation::kCodePoint;

 private:
  std::vector<Field> fields_;
};

}  // namespace tessaly
