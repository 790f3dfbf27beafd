// A result's rows paged to a temporary file, or kept in memory for encrypted tables: either
// way every row comes back as appended, in any order of reading.
#include "tessaly/row_store.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

Row numbered_row(int64_t i) {
  return Row{Value::integer(i), Value::text("row " + std::to_string(i))};
}

TEST(RowStorePages, EveryRowComesBackOnDiskAndInMemory) {
  for (bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "in memory" : "on disk");
    RowStore store;
    store.clear(in_memory);
    const int64_t n = RowStore::kPageRows * 7 + 13;  // full pages and a part-filled one
    for (int64_t i = 0; i < n; ++i) store.append(numbered_row(i));
    ASSERT_EQ(store.size(), n);
    for (int64_t i : {n - 1, int64_t{0}, n / 2, RowStore::kPageRows, n - 14, int64_t{1}}) {
      const Row& r = store.at(i);
      ASSERT_EQ(r.size(), 2u);
      EXPECT_EQ(r[0].as_int(), i);
      EXPECT_EQ(r[1].as_text(), "row " + std::to_string(i));
    }
    if (!in_memory) {
      EXPECT_LE(store.rows_in_memory(),
                static_cast<size_t>(RowStore::kPageRows) * (RowStore::kCachedPages + 1));
    }
  }
}

}  // namespace
}  // namespace tessaly
