// The tests' check that a Paradox table's index files agree with its records: the primary
// index points at every data block with its first key and count, and each secondary index
// holds what a rebuild from the records (made on a copy) holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "paradox/index/index_file.h"
#include "paradox/index/tree_index.h"
#include "paradox_index/corpus_table.h"
#include "tessaly/txfile.h"

namespace tessaly::testing {

// The records of a .Xnn in block order.
inline std::vector<std::string> x_records(const std::string& path) {
  auto l = layout_of(path);
  std::vector<std::string> out;
  for (const auto& b : data_blocks(l))
    for (const auto& r : b.records) out.push_back(r);
  return out;
}

// The leaves of an index file's tree (.px, .Ynn), walking down from the root.
inline std::vector<paradox::idx::TreeEntry> tree_leaves(const std::string& path) {
  auto f = Env::default_env()->open(path, OpenMode::kRead);
  return paradox::idx::read_tree_leaves(*f, paradox::idx::read_header(*f));
}

inline void expect_paradox_indexes_match(const std::string& db, const std::string& what) {
  namespace fs = std::filesystem;
  SCOPED_TRACE(what + ", " + db);
  const paradox::TableLayout l = layout_of(db);
  const auto blocks = data_blocks(l);
  if (l.key_fields > 0) {
    const auto px = Env::default_env()->resolve(path::replace_extension(db, ".px"));
    ASSERT_TRUE(px) << "keyed table without its primary index";
    auto f = Env::default_env()->open(*px, OpenMode::kRead);
    const auto refs = paradox::read_primary_index(*f, l);
    std::vector<paradox::DataBlockRef> want;
    for (const auto& r : block_refs(blocks))
      if (r.record_count > 0) want.push_back(r);
    ASSERT_EQ(refs.size(), want.size()) << "primary index leaves";
    for (size_t i = 0; i < refs.size(); ++i) {
      EXPECT_EQ(refs[i].block_number, want[i].block_number) << "primary index leaf " << i;
      EXPECT_EQ(refs[i].record_count, want[i].record_count) << "primary index leaf " << i;
      EXPECT_EQ(refs[i].first_record, want[i].first_record.substr(0, refs[i].first_record.size()))
          << "primary index leaf " << i;
    }
  }

  // The secondary indexes are rebuilt on a copy of the table's files and compared.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const fs::path table(db);
  TempDir scratch;
  for (const auto& e : fs::directory_iterator(table.parent_path()))
    if (e.is_regular_file() && lower(e.path().stem().string()) == lower(table.stem().string()))
      scratch.copy_in(e.path().string());
  const std::string copy = scratch.file(table.filename().string());
  const paradox::TableLayout cl = layout_of(copy);
  auto rebuilt = paradox::SecondaryIndexes::open(*Env::default_env(), cl, false);
  ASSERT_EQ(rebuilt->unsupported_reason(), "");
  if (rebuilt->names().empty()) return;
  {
    Transaction tx(rebuilt->files());
    rebuilt->rebuild(source_of(blocks));
    tx.commit();
  }
  for (TxFile* f : rebuilt->files()) {
    const std::string name = path::filename(f->path());
    const std::string ext = lower(path::extension(name));
    const std::string original = (table.parent_path() / name).string();
    SCOPED_TRACE(name);
    if (ext.size() > 1 && ext[1] == 'x') {
      const auto have = x_records(original), want = x_records(f->path());
      size_t i = 0;
      while (i < have.size() && i < want.size() && have[i] == want[i]) ++i;
      EXPECT_EQ(have.size(), want.size()) << "records, first difference at record " << i;
      if (have.size() == want.size()) {
        EXPECT_EQ(i, have.size()) << "first different record";
      }
    } else {
      const auto a = tree_leaves(original), b = tree_leaves(f->path());
      ASSERT_EQ(a.size(), b.size()) << "tree leaves";
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].key, b[i].key) << "leaf " << i;
        EXPECT_EQ(a[i].block, b[i].block) << "leaf " << i;
        EXPECT_EQ(a[i].count, b[i].count) << "leaf " << i;
      }
    }
  }
}

}  // namespace tessaly::testing
