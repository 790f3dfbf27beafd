// Index key and FOR expressions of dBASE and FoxPro tags, compiled once and evaluated on raw
// record bytes. Covers what real tags use: fields, string/number/date/logical literals, `+`/`-`
// concatenation and arithmetic, comparisons, .AND./.OR./.NOT., and the functions UPPER, LOWER,
// DTOS, STR, SUBSTR, LEFT, RIGHT, TRIM/RTRIM/LTRIM/ALLTRIM, IIF, YEAR/MONTH/DAY, VAL, DELETED.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dbase/layout.h"

namespace tessaly::dbase::index {

// The result of an expression. Text stays in the table's code page.
struct XValue {
  char type = 'C';       // C text, N number, D date, L logical
  std::string text;      // C; for N read straight from a field: its digits as stored
  double number = 0;     // N
  int32_t julian = 0;    // D: Julian day number, 0 for a blank date
  bool logical = false;  // L
  bool exact = false;    // N: `text` holds the exact stored digits
  char field_type = 0;   // the field type when the value is a bare field, else 0
};

class Expr {
 public:
  // Throws tessaly::Error (kUnsupported) naming the expression and what is beyond this engine.
  static std::unique_ptr<Expr> compile(std::string_view source, const TableLayout& layout);
  virtual ~Expr() = default;

  // The result type, and for text the length of the result.
  virtual char type() const = 0;
  virtual size_t length() const = 0;
  virtual XValue eval(std::string_view record) const = 0;
  // The field when the expression is one field on its own, else nullptr.
  virtual const FieldLayout* bare_field() const = 0;
};

// ASCII letters to upper case, other bytes unchanged (as dBASE's UPPER() and name matching do).
std::string upper_ascii(std::string s);

// Julian day numbers as dBASE stores them in keys (2000-01-01 = 2451545).
int32_t julian_from_civil(int y, int m, int d);
void civil_from_julian(int32_t jd, int* y, int* m, int* d);

}  // namespace tessaly::dbase::index
