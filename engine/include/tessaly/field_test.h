// A condition `field op constant` that a table scan tests on each record itself, before it
// decodes the rest of the record. Most records of a filtered scan fail a cheap test such as
// `status = 'SHIPPED'`; skipping them inside the format saves decoding every field the query
// uses. A test only ever drops records for which the condition is false or unknown (NULL), so
// a caller still evaluates its whole condition on the rows it gets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessaly/value.h"

namespace tessaly {

struct FieldTest {
  enum class Op : uint8_t { kEq, kNe, kLt, kLe, kGt, kGe };

  int field = 0;  // schema index of the column, which is on the left of `op`
  Op op = Op::kEq;
  // A number of any kind (compared with numbers of every kind by value), a date or timestamp,
  // a time, or text. Text compares by code point and without trailing blanks; ordering a
  // table's text by a language collation is left to the caller.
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

// A FieldTest on texts, with the constant's trailing blanks cut once: formats run it on the
// stored bytes of a character field for every record of a scan.
class TextMatcher {
 public:
  explicit TextMatcher(const FieldTest& t);
  FieldTest::Op op() const { return op_; }
  // Whether the `size` stored bytes at `p` certainly do not start with the constant, and so do
  // not hold it: a check of a few bytes that settles most records before the text is measured.
  bool prefix_differs(const char* p, size_t size) const {
    return !text_.empty() &&
           (size < text_.size() || std::string_view(p, text_.size()).compare(text_) != 0);
  }
  // Whether the test holds for the stored text `s`, whose trailing blanks (and NULs too when
  // `nuls_pad`) are padding rather than text.
  bool operator()(std::string_view s, bool nuls_pad = false) const {
    auto pad = [nuls_pad](char c) { return c == ' ' || (nuls_pad && c == '\0'); };
    if (op_ == FieldTest::Op::kEq || op_ == FieldTest::Op::kNe) {
      // Most stored values differ from the constant in their first bytes: compare those
      // before looking at the padding.
      bool same = s.size() >= text_.size() && s.compare(0, text_.size(), text_) == 0;
      for (size_t i = text_.size(); same && i < s.size(); ++i) same = pad(s[i]);
      return same == (op_ == FieldTest::Op::kEq);
    }
    while (!s.empty() && pad(s.back())) s.remove_suffix(1);
    const int c = s.compare(text_);
    return test_.holds(c < 0 ? -1 : (c > 0 ? 1 : 0));
  }

 private:
  FieldTest test_;
  FieldTest::Op op_;
  std::string text_;
};

}  // namespace tessaly
