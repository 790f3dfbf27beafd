#include "tessaly/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessaly {
namespace {

using Words = std::vector<std::string>;

Words sorted(Collation c, Words w) {
  std::sort(w.begin(), w.end(),
            [c](const std::string& a, const std::string& b) { return collate(c, a, b) < 0; });
  return w;
}

TEST(Collation, EachOrderSortsWordsItsWay) {
  const Words words = {"Zürich", "apple", "Łódź", "Ärger",  "banana",  "Apple", "Åse",   "Øre",
                       "Ære",    "zebra", "Ödla", "straße", "strasse", "Lyon",  "10 km", "_x"};
  struct Case {
    Collation c;
    Words want;
  } cases[] = {
      {Collation::kCodePoint,
       {"10 km", "Apple", "Lyon", "Zürich", "_x", "apple", "banana", "strasse", "straße", "zebra",
        "Ärger", "Åse", "Ære", "Ödla", "Øre", "Łódź"}},
      // Letters first alphabetically, then by accent, then lower before upper case.
      {Collation::kInternational,
       {"10 km", "_x", "Ære", "apple", "Apple", "Ärger", "Åse", "banana", "Łódź", "Lyon", "Ödla",
        "Øre", "strasse", "straße", "zebra", "Zürich"}},
      // Danish/Norwegian: Æ (Ä with it), Ø (Ö with it), Å after Z.
      {Collation::kNordic,
       {"10 km", "_x", "apple", "Apple", "banana", "Łódź", "Lyon", "strasse", "straße", "zebra",
        "Zürich", "Ære", "Ärger", "Ödla", "Øre", "Åse"}},
      // Swedish/Finnish: Å, Ä (Æ with it), Ö (Ø with it) after Z.
      {Collation::kSwedishFinnish,
       {"10 km", "_x", "apple", "Apple", "banana", "Łódź", "Lyon", "strasse", "straße", "zebra",
        "Zürich", "Åse", "Ære", "Ärger", "Ödla", "Øre"}},
  };
  for (const Case& k : cases) EXPECT_EQ(sorted(k.c, words), k.want) << collation_name(k.c);
}

TEST(Collation, OnlyEqualTextIsEqual) {
  for (Collation c : {Collation::kCodePoint, Collation::kInternational, Collation::kNordic,
                      Collation::kSwedishFinnish}) {
    EXPECT_EQ(collate(c, "abc  ", "abc"), 0) << collation_name(c);  // trailing blanks
    EXPECT_EQ(collate(c, "", "   "), 0) << collation_name(c);
    EXPECT_NE(collate(c, "abc", "ABC"), 0) << collation_name(c);
    EXPECT_NE(collate(c, "ß", "ss"), 0) << collation_name(c);
    EXPECT_NE(collate(c, "æ", "ae"), 0) << collation_name(c);
    EXPECT_LT(collate(c, "ab", "ab c"), 0) << collation_name(c);  // inner blanks count
  }
}

TEST(Collation, KeysOrderAsComparisonsDo) {
  const Words words = {"",  "a", "A",  "á",  "Á",    "ab",    "aB", "Ab",   "æ", "ae", "AE",
                       "b", "ß", "ss", "St", "\xff", "é\x80", "€",  "日本", "z", "Z"};
  for (Collation c : {Collation::kCodePoint, Collation::kInternational, Collation::kNordic,
                      Collation::kSwedishFinnish})
    for (const std::string& a : words)
      for (const std::string& b : words) {
        int k = collation_key(c, a).compare(collation_key(c, b));
        EXPECT_EQ(k < 0 ? -1 : k > 0, collate(c, a, b)) << collation_name(c) << " " << a << b;
        EXPECT_EQ(collate(c, a, b), -collate(c, b, a)) << collation_name(c) << " " << a << b;
      }
}

}  // namespace
}  // namespace tessaly
