#include "core/external_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tessaly {
namespace {

// Records "<key byte><sequence>": the order looks at the key byte only, so many records tie and
// the sequence shows whether ties kept the order they were added in.
std::vector<std::string> xsort_records(size_t n, size_t payload, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) {
    std::string r(1, static_cast<char>('a' + rng() % 7));
    r += std::to_string(i);
    r.resize(r.size() + rng() % (payload + 1), static_cast<char>(rng()));
    v.push_back(r);
  }
  return v;
}

int xsort_first_byte(std::string_view a, std::string_view b) {
  return static_cast<int>(static_cast<unsigned char>(a[0])) -
         static_cast<int>(static_cast<unsigned char>(b[0]));
}

TEST(ExternalSort, StableUnderEveryBudget) {
  struct Case {
    const char* name;
    size_t budget;
    size_t records;
    bool spills;
  };
  const Case cases[] = {
      {"in memory", size_t{1} << 20, 2000, false},
      {"a few runs", 8 << 10, 2000, true},
      {"more runs than one merge reads", 512, 3000, true},
      {"nothing to sort", 512, 0, false},
      {"one record", 512, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> in = xsort_records(c.records, 40, 7);
    ExternalSort s(xsort_first_byte, "the test sort", c.budget);
    for (const auto& r : in) s.add(r);
    std::vector<std::string> want = in;
    std::stable_sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
      return xsort_first_byte(a, b) < 0;
    });
    std::vector<std::string> got;
    while (s.next()) got.emplace_back(s.record());
    EXPECT_EQ(s.spilled(), c.spills);
    EXPECT_EQ(s.size(), c.records);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(s.next());
  }
}

TEST(ExternalSort, ByteOrderByDefaultWithEmptyAndOversizedRecords) {
  // A record larger than the whole budget still sorts; an empty one comes first.
  std::vector<std::string> in = {std::string(3000, 'z'), "b",  std::string("a\0c", 3),   "",
                                 std::string("a\0b", 3), "ab", std::string(2000, '\xff')};
  ExternalSort s(nullptr, "the test sort", 1024);
  for (const auto& r : in) s.add(r);
  std::vector<std::string> got;
  while (s.next()) got.emplace_back(s.record());
  std::vector<std::string> want = in;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(s.spilled());
}

TEST(ExternalSort, DefaultBudgetIsSettable) {
  const size_t old = ExternalSort::set_default_budget(256);
  ExternalSort s(nullptr, "the test sort");
  for (int i = 0; i < 100; ++i) s.add(std::string(10, static_cast<char>('a' + i % 26)));
  ExternalSort::set_default_budget(old);
  EXPECT_TRUE(s.spilled());
  EXPECT_EQ(ExternalSort::default_budget(), old);
}

}  // namespace
}  // namespace tessaly
