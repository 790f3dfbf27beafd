// The tests' own idea of what a tag must hold: every record's key (as the index computes it),
// ordered by an independent reading of the key bytes, with FOR, unique and descending applied.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dbase/index/tag_index.h"
#include "dbf_fixture.h"

namespace tessaly::testing {

// A numeric .mdx key read as a number: 0x34 + exponent, digit count and sign, packed digits.
inline long double mdx_number(const std::string& k) {
  const int exp = static_cast<uint8_t>(k[0]) - 0x34;
  const size_t count = (static_cast<uint8_t>(k[1]) >> 2) & 0x1F;
  long double v = 0;
  for (size_t d = 0; d < count; ++d) {
    const uint8_t byte = static_cast<uint8_t>(k[2 + d / 2]);
    const int digit = d % 2 == 0 ? byte >> 4 : byte & 0x0F;
    v += digit * std::pow(10.0L, exp - static_cast<int>(d) - 1);
  }
  return (static_cast<uint8_t>(k[1]) & 0x80) ? -v : v;
}

inline int key_order(const dbase::index::TagDef& tag, bool mdx, const std::string& a,
                     const std::string& b) {
  int c;
  if (mdx && tag.key_type == 'N') {
    long double x = mdx_number(a), y = mdx_number(b);
    c = x < y ? -1 : (x > y ? 1 : 0);
  } else if (mdx && tag.key_type == 'D') {
    double x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    c = x < y ? -1 : (x > y ? 1 : 0);
  } else {
    c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    c = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return tag.descending ? -c : c;
}

// The record order a tag must have for these records.
inline std::vector<uint32_t> expected_order(dbase::index::TagIndex& ix,
                                            const dbase::index::TagDef& tag, bool mdx,
                                            const std::vector<std::string>& records) {
  std::vector<std::pair<std::string, uint32_t>> keys;
  for (size_t i = 0; i < records.size(); ++i) {
    if (auto k = ix.key_for(tag.name, records[i])) keys.emplace_back(*k, i + 1);
  }
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
    int c = key_order(tag, mdx, x.first, y.first);
    return c != 0 ? c < 0 : x.second < y.second;
  });
  std::vector<uint32_t> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if ((tag.unique || tag.candidate) && i > 0 &&
        key_order(tag, mdx, keys[i - 1].first, keys[i].first) == 0)
      continue;
    out.push_back(keys[i].second);
  }
  return out;
}

// Every tag walks in the expected order, and its stored keys are the keys of its records.
inline void expect_consistent(dbase::index::TagIndex& ix, bool mdx,
                              const std::vector<std::string>& records, const std::string& what) {
  for (const auto& tag : ix.tags()) {
    SCOPED_TRACE(what + ", tag " + tag.name);
    EXPECT_EQ(ix.walk(tag.name), expected_order(ix, tag, mdx, records));
    for (const auto& e : ix.entries(tag.name)) {
      ASSERT_GE(e.recno, 1u);
      ASSERT_LE(e.recno, records.size());
      auto k = ix.key_for(tag.name, records[e.recno - 1]);
      ASSERT_TRUE(k.has_value()) << "record " << e.recno << " is outside the FOR condition";
      EXPECT_EQ(key_order(tag, mdx, *k, e.key), 0) << "stored key of record " << e.recno;
    }
  }
}

}  // namespace tessaly::testing
