// A condition `field op constant` that a table scan tests on each record itself, before it
// decodes the rest of the record. Most records of a filtered scan fail a cheap test such as
// `status = 'SHIPPED'`; skipping them inside the format saves decoding every field the query
// uses. A test only ever drops records for which the condition is false or unknown (NULL), so
// a caller still evaluates its whole condition on the rows it gets.
#pragma once

#include <cstdint>
#include <string_view>

#include "tessaly/value.h"

namespace tessaly {

struct FieldTest {
  enum class Op : uint8_t { kEq, kNe, kLt, kLe, kGt, kGe };

  int field = 0;  // schema index of the column, which is on the left of `op`
  Op op = Op::kEq;
  // An int, double, decimal or text. Text compares by code point and without trailing blanks;
  // ordering a table's text by a language collation is left to the caller.
  Value constant;

  // 1 when the condition holds for the column value `v`, 0 when it is false or unknown,
  // -1 when `v` is of a kind this test does not compare (the caller decides).
  int test(const Value& v) const;

  // Whether a three-way comparison result (-1, 0, 1) satisfies `op`.
  bool holds(int cmp) const;

  // Whether the constant is text of plain ASCII. A character field's stored bytes then compare
  // with it exactly as its decoded text would: ASCII reads the same in every code page, and any
  // other byte sorts above ASCII both stored and decoded, so formats may test the bytes.
  bool ascii_text() const;
  // The test on a text value given as its bytes (trailing blanks ignored).
  bool test_text(std::string_view s) const;
};

}  // namespace tessaly
