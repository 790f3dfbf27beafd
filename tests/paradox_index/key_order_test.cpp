// The order of secondary index records: text under the 'ascii' and language sort orders, and
// which comparisons this engine knows it cannot settle.
#include "paradox/index/key_order.h"

#include <gtest/gtest.h>

namespace tessaly::paradox::idx {
namespace {

TEST(KeyOrder, TextUnderTheSortOrders) {
  struct Case {
    std::string a, b;
    TextOrder order;
    int want;
    bool uncertain;
  } cases[] = {
      {"abc", "ABD", TextOrder::kFoldCase, -1, false},
      {"a", "B", TextOrder::kFoldCase, -1, false},
      {"a", "B", TextOrder::kBytes, 1, false},
      {"Smith", "SMITH", TextOrder::kFoldCase, 1, true},
      {"Smith", "SMITH", TextOrder::kBytes, 1, false},
      {"M\xfcller", "Schmidt", TextOrder::kFoldCase, -1, false},
      {"M\xfc", "Mu", TextOrder::kFoldCase, 1, true},
      {std::string("--\0", 3), "AB", TextOrder::kFoldCase, -1, false},
      {"_x", "ax", TextOrder::kFoldCase, 1, true},
      {"A B", "A-B", TextOrder::kFoldCase, -1, true},
      {std::string("AB\0", 3), "AB-", TextOrder::kFoldCase, -1, false},
      {":", "5", TextOrder::kFoldCase, 1, true},
      {"same", "same", TextOrder::kFoldCase, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    std::string a = c.a, b = c.b;
    size_t w = std::max(a.size(), b.size());
    a.resize(w, '\0');  // Alpha fields are padded with NUL bytes
    b.resize(w, '\0');
    bool uncertain = false;
    EXPECT_EQ(compare_field(a, b, 0x01, c.order, &uncertain), c.want);
    EXPECT_EQ(uncertain, c.uncertain);
  }
}

TEST(KeyOrder, EncodedNumbersCompareAsBytes) {
  bool uncertain = false;
  std::string minus_one("\x7f\xff\xff\xff", 4), one("\x80\x00\x00\x01", 4), blank(4, '\0');
  EXPECT_EQ(compare_field(minus_one, one, 0x04, TextOrder::kFoldCase, &uncertain), -1);
  EXPECT_EQ(compare_field(blank, minus_one, 0x04, TextOrder::kFoldCase, &uncertain), -1);
  EXPECT_FALSE(uncertain);
}

}  // namespace
}  // namespace tessaly::paradox::idx
