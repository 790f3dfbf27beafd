// The direct decoding paths of a scan plan (decode_fields) against the general decoder
// (decode_field_into) on the same record bytes: Alpha text of every length around the 8 and
// 16 byte steps, with its NUL anywhere, garbage after it, or none at all, and the fixed-width
// types on NULL, edge and arbitrary bytes. Both must give the same value of the same kind.
#include <gtest/gtest.h>

#include <random>

#include "paradox/codec.h"
#include "tessaly/codepage.h"

namespace tessaly::paradox {
namespace {

constexpr size_t kBefore = 3;  // bytes of the record before the field

// The field's value through the plan, finishing what it leaves as a scan does.
Value planned(const FieldLayout& f, const std::string& rec, const CodePage& cp) {
  const std::vector<FieldStep> plan = {field_step(f, 0)};
  Row row(1, Value::text("stale"));
  std::vector<const FieldStep*> left;
  decode_fields(plan, rec.data(), &row, &left);
  if (!left.empty() && !decode_field_into(f, rec.data() + f.offset, cp, &row[0]))
    row[0] = Value::text("bad");
  return row[0];
}

Value general(const FieldLayout& f, const std::string& rec, const CodePage& cp) {
  Value v = Value::text("stale");
  if (!decode_field_into(f, rec.data() + f.offset, cp, &v)) v = Value::text("bad");
  return v;
}

void expect_same(const FieldLayout& f, const std::string& bytes, const CodePage& cp) {
  const std::string rec = std::string(kBefore, '\x01') + bytes + std::string(5, '\x02');
  const Value a = planned(f, rec, cp), b = general(f, rec, cp);
  EXPECT_EQ(a.kind(), b.kind()) << "type " << int(f.type) << " size " << f.size;
  EXPECT_EQ(a.to_string(), b.to_string()) << "type " << int(f.type) << " size " << f.size;
}

FieldLayout field(uint8_t type, uint16_t size) {
  FieldLayout f;
  f.name = "F";
  f.type = type;
  f.size = size;
  f.offset = kBefore;
  return f;
}

TEST(FieldSteps, AlphaMatchesTheGeneralDecoder) {
  auto cp = CodePage::for_windows(1252);
  ASSERT_TRUE(cp);
  for (uint16_t size : {1, 2, 7, 8, 9, 15, 16, 17, 20, 24, 31, 32, 33, 40, 255}) {
    const FieldLayout f = field(kAlpha, size);
    expect_same(f, std::string(size, '\0'), *cp);              // NULL
    expect_same(f, std::string(size, 'x'), *cp);               // no NUL at all
    expect_same(f, "\0" + std::string(size - 1, 'y'), *cp);    // empty text, not NULL
    expect_same(f, std::string(size - 1, 'z') + "\xE9", *cp);  // code page, last byte
    for (size_t length = 0; length < size; ++length) {
      std::string text(length, 'a');
      for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
      const std::string rest(size - length - 1, 'q');
      expect_same(f, text + '\0' + std::string(size - length - 1, '\0'), *cp);
      expect_same(f, text + '\0' + rest, *cp);  // garbage after the NUL is not text
      expect_same(f, text + '\0' + std::string(size - length - 1, '\xFF'), *cp);
      if (length > 0) {
        std::string high = text;
        high[length / 2] = '\xC4';
        expect_same(f, high + '\0' + rest, *cp);
      }
    }
  }
}

TEST(FieldSteps, FixedWidthTypesMatchTheGeneralDecoder) {
  auto cp = CodePage::for_windows(1252);
  ASSERT_TRUE(cp);
  struct Type {
    uint8_t type;
    uint16_t size;
  };
  const Type types[] = {{kNumberType, 8},  {kCurrencyType, 8}, {kLongType, 4},
                        {kAutoIncType, 4}, {kDateType, 4},     {kShortType, 2},
                        {kLogicalType, 1}, {kTimeType, 4},     {kShortType, 4}};
  std::mt19937 random(7);
  for (const Type& t : types) {
    const FieldLayout f = field(t.type, t.size);
    // All zero (NULL), all ones, the smallest and largest stored values, the last byte set.
    std::vector<std::string> samples(5);
    samples[0].assign(t.size, '\0');
    samples[1].assign(t.size, '\xFF');
    samples[2].assign(t.size, '\0');
    samples[2][0] = '\x80';
    samples[3].assign(t.size, '\xFF');
    samples[3][0] = '\x7F';
    samples[4].assign(t.size, '\0');
    samples[4].back() = '\x01';
    for (int i = 0; i < 200; ++i) {
      std::string s(t.size, '\0');
      for (char& c : s) c = static_cast<char>(random());
      samples.push_back(s);
    }
    for (const std::string& s : samples) expect_same(f, s, *cp);
  }
}

}  // namespace
}  // namespace tessaly::paradox
