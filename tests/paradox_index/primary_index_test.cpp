// The primary index: every corpus index file parses to what the oracle dump says, .px files
// rebuilt from the data blocks give the same leaf entries, and pxlib reads what we write.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "common/temp_dir.h"
#include "paradox/codec.h"
#include "paradox/index/tree_index.h"
#include "paradox_index/corpus_table.h"
#include "tessaly/error.h"

#ifdef TESSALY_HAVE_PXLIB
extern "C" {
#include <paradox.h>
}
#endif

namespace tessaly::testing {
namespace {

using paradox::idx::Header;

std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The records of an index-family file in block-chain order, as pxlib lists them.
std::vector<std::string> chain_records(File& f, const Header& h) {
  std::vector<std::string> out;
  uint16_t b = h.first_block;
  for (size_t guard = 0; b != 0 && guard < h.file_blocks && out.size() < h.num_records; ++guard) {
    auto bh = paradox::idx::read_block_head(f, h, b);
    int n = bh.add_data_size < 0 ? 0 : bh.add_data_size / h.record_size + 1;
    for (int i = 0; i < n && out.size() < h.num_records; ++i) {
      std::string r(h.record_size, '\0');
      f.read_exact(paradox::idx::block_offset(h, b) + 6 + uint64_t(i) * h.record_size, r.data(),
                   r.size());
      out.push_back(r);
    }
    b = bh.next;
  }
  return out;
}

void expect_cell(const Json& want, const Value& v, const std::string& where) {
  const Value* got = &v;
  if (want.is_null()) {
    EXPECT_TRUE(got->is_null()) << where;
  } else if (want.type == Json::Type::kNumber && got->kind() == Value::Kind::kInt) {
    EXPECT_EQ(got->as_int(), want.as_int()) << where;
  } else if (want.type == Json::Type::kString && got->kind() == Value::Kind::kText) {
    EXPECT_EQ(trim_right(got->as_text()), want.as_string()) << where;
  }
}

bool is_index_oracle(const Json& j) {
  const std::string& t = j["file_type"].as_string();
  return t == "primary_index" || t.rfind("secondary_index", 0) == 0;
}

TEST(IndexFiles, EveryCorpusIndexFileMatchesItsOracle) {
  int checked = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(corpus(""))) {
    std::string p = e.path().string();
    if (p.size() < 12 || p.substr(p.size() - 12) != ".oracle.json") continue;
    Json j = Json::parse_file(p);
    if (!is_index_oracle(j)) continue;
    std::string file = p.substr(0, p.size() - 12);
    SCOPED_TRACE(file);
    auto f = Env::default_env()->open(file, OpenMode::kRead);
    Header h = paradox::idx::read_header(*f);
    const Json& jh = j["header"];
    EXPECT_EQ(h.num_records, jh["num_records"].as_int());
    EXPECT_EQ(h.record_size, jh["record_size"].as_int());
    EXPECT_EQ(h.header_size, jh["header_size"].as_int());
    EXPECT_EQ(h.block_size, jh["block_size"].as_int());
    EXPECT_EQ(h.file_blocks, jh["num_blocks"].as_int());
    EXPECT_EQ(h.first_block, jh["first_block"].as_int());
    EXPECT_EQ(h.last_block, jh["last_block"].as_int());
    EXPECT_EQ(h.key_fields, j["num_primary_key_fields"].as_int());
    bool tree = jh.has("index_root");
    if (tree) {
      EXPECT_EQ(h.index_root, jh["index_root"].as_int());
      EXPECT_EQ(h.levels, jh["index_levels"].as_int());
    }
    const Json& fields = j["fields"];
    ASSERT_EQ(h.fields.size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(h.fields[i].type, fields[i]["type_code"].as_int());
      EXPECT_EQ(paradox::idx::field_width(h.fields[i]), fields[i]["bytes"].as_int());
      if (!fields[i]["name"].is_null()) {
        EXPECT_EQ(h.fields[i].name, fields[i]["name"].as_string());
      }
    }
    CodePage cp(j["text_encoding"].as_string());
    std::vector<std::string> recs = chain_records(*f, h);
    const Json& want = j["records"];
    ASSERT_EQ(recs.size(), want.size());
    for (size_t r = 0; r < recs.size(); ++r) {
      size_t off = 0;
      for (size_t c = 0; c < h.fields.size(); ++c) {
        uint16_t w = paradox::idx::field_width(h.fields[c]);
        paradox::FieldLayout fl;
        fl.type = h.fields[c].type;
        fl.size = w;
        bool bad = false;
        Value v = paradox::decode_field(fl, recs[r].data() + off, cp, &bad);
        EXPECT_FALSE(bad) << "record " << r << " field " << c;
        expect_cell(want[r][c], v, "record " + std::to_string(r) + " field " + std::to_string(c));
        off += w;
      }
      if (tree) {
        const Json& ptr = j["index_pointers"][r];
        for (int k = 0; k < 3; ++k) {
          int16_t v = 0;
          paradox::idx::decode_short(recs[r].data() + off + 2 * k, &v);
          EXPECT_EQ(v, ptr[k].as_int()) << "pointer " << k << " of record " << r;
        }
      }
    }
    ++checked;
  }
  EXPECT_GE(checked, 20);  // all index files of the corpus were found
}

// Keyed corpus tables that ship their .px.
const char* kKeyed[] = {
    "generated/keyed7.db",
    "generated/keyed2f7.db",
    "generated/empty7.db",
    "paradoxdriver/areas/ZIPCODES.DB",
    "paradoxdriver/db/AREACODES.DB",
    "paradoxdriver/db/GENERAL.DB",
    "paradoxdriver/fields/fmemo.db",
    "paradoxdriver/fields/graphic240.db",
    "paradoxdriver/fields/long.db",
    "paradoxdriver/fields/memo.db",
    "paradoxdriver/fields/ole.db",
    "paradoxdriver/geog/County.DB",
    "paradoxdriver/geog/tblsttes.DB",
    "paradoxdriver/joins/C.DB",
    "paradoxdriver/joins/multiple.db",
};

std::string px_of(const std::string& db) {
  auto p = Env::default_env()->resolve(path::replace_extension(db, ".px"));
  if (!p) p = Env::default_env()->resolve(path::replace_extension(db, ".PX"));
  return p.value_or("");
}

// What the leaves of a .px must say: per non-empty data block, its first key.
std::vector<paradox::DataBlockRef> expected_leaves(const paradox::TableLayout& l) {
  size_t kw = 0;
  for (int k = 0; k < l.key_fields; ++k) kw += l.fields[k].size;
  std::vector<paradox::DataBlockRef> out;
  for (auto& r : block_refs(data_blocks(l)))
    if (r.record_count)
      out.push_back({r.block_number, r.record_count, r.first_record.substr(0, kw)});
  return out;
}

void expect_same(const std::vector<paradox::DataBlockRef>& a,
                 const std::vector<paradox::DataBlockRef>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].block_number, b[i].block_number) << "entry " << i;
    EXPECT_EQ(a[i].record_count, b[i].record_count) << "entry " << i;
    EXPECT_EQ(a[i].first_record, b[i].first_record) << "entry " << i;
  }
}

TEST(PrimaryIndex, CorpusIndexesAgreeWithTheirDataBlocks) {
  for (const char* rel : kKeyed) {
    SCOPED_TRACE(rel);
    auto l = layout_of(corpus(rel));
    auto px = Env::default_env()->open(px_of(l.path), OpenMode::kRead);
    expect_same(paradox::read_primary_index(*px, l), expected_leaves(l));
  }
}

TEST(PrimaryIndex, RebuildingGivesTheSameEntries) {
  for (const char* rel : kKeyed) {
    SCOPED_TRACE(rel);
    TempDir dir;
    auto l = layout_of(corpus(rel));
    std::string original = px_of(l.path);
    std::string copy = dir.copy_in(original);
    auto refs = block_refs(data_blocks(l));
    {
      auto f = Env::default_env()->open(copy, OpenMode::kReadWrite);
      paradox::write_primary_index(*f, l, refs);
      expect_same(paradox::read_primary_index(*f, l), expected_leaves(l));
    }
    auto fresh_path = dir.file("fresh.px");
    auto fresh = Env::default_env()->open(fresh_path, OpenMode::kCreate);
    paradox::write_primary_index(*fresh, l, refs);
    expect_same(paradox::read_primary_index(*fresh, l), expected_leaves(l));
    Header old_h = paradox::idx::read_header(*Env::default_env()->open(original, OpenMode::kRead));
    Header new_h = paradox::idx::read_header(*fresh);
    EXPECT_EQ(new_h.file_type, paradox::idx::kPrimaryIndex);
    EXPECT_EQ(new_h.record_size, old_h.record_size);
    EXPECT_EQ(new_h.version, old_h.version);
    if (old_h.levels <= 1) {
      // One index block: the rebuilt file is the original, header untouched, byte for byte
      // over the entries.
      std::string a = slurp(original), b = slurp(copy);
      ASSERT_EQ(a.size(), b.size());
      size_t used = old_h.header_size + 6 + size_t(old_h.num_records) * old_h.record_size;
      EXPECT_EQ(a.substr(0, used), b.substr(0, used));
    }
  }
}

TEST(PrimaryIndex, ManyLevelsWhenBlocksOverflow) {
  // 250-byte keys in 2 KB blocks: 8 entries a block, so 600 leaves need three levels.
  TempDir dir;
  paradox::idx::TreeSpec spec;
  spec.key_fields = {{0x01, 250, ""}};
  spec.block_size = 2048;
  std::vector<paradox::idx::TreeEntry> leaves;
  for (int i = 0; i < 600; ++i) {
    char key[250] = {};
    std::snprintf(key, sizeof key, "key%05d", i);
    leaves.push_back({std::string(key, 250), static_cast<uint16_t>(i + 1), 7});
  }
  auto f = Env::default_env()->open(dir.file("big.px"), OpenMode::kCreate);
  paradox::idx::write_tree(*f, spec, leaves);
  Header h = paradox::idx::read_header(*f);
  EXPECT_EQ(h.levels, 4);  // 600 -> 75 blocks -> 10 -> 2 -> root
  EXPECT_EQ(h.index_root, 1);
  auto back = paradox::idx::read_tree_leaves(*f, h);
  ASSERT_EQ(back.size(), leaves.size());
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].key, leaves[i].key);
    EXPECT_EQ(back[i].block, leaves[i].block);
    EXPECT_EQ(back[i].count, 7u);
  }
}

#ifdef TESSALY_HAVE_PXLIB
// Reads every record of the .db through pxlib, with the .px attached when given.
TEST(PrimaryIndex, BlockNumbersAboveShortRangeReadBack) {
  // Block pointers and counts are unsigned words: 32768 is stored as 0x0000 and must not read
  // as a blank field, and numbers above it must not turn negative.
  TempDir dir;
  paradox::idx::TreeSpec spec;
  spec.key_fields = {{0x04, 4, ""}};
  std::vector<paradox::idx::TreeEntry> leaves;
  const uint16_t blocks[] = {1, 32767, 32768, 32769, 40000, 65535};
  for (size_t i = 0; i < std::size(blocks); ++i)
    leaves.push_back({std::string(3, '\x80') + static_cast<char>(i + 1), blocks[i],
                      static_cast<uint32_t>(blocks[i] % 60 + 1)});
  auto f = Env::default_env()->open(dir.file("wide.px"), OpenMode::kCreate);
  paradox::idx::write_tree(*f, spec, leaves);
  auto back = paradox::idx::read_tree_leaves(*f, paradox::idx::read_header(*f));
  ASSERT_EQ(back.size(), leaves.size());
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].block, leaves[i].block);
    EXPECT_EQ(back[i].count, leaves[i].count);
  }
}

std::vector<std::string> pxlib_records(const std::string& db, const std::string& px) {
  std::vector<std::string> out;
  pxdoc_t* doc = PX_new();
  EXPECT_EQ(PX_open_file(doc, db.c_str()), 0);
  pxdoc_t* index = nullptr;
  if (!px.empty()) {
    index = PX_new();
    EXPECT_EQ(PX_open_file(index, px.c_str()), 0) << px;
    EXPECT_EQ(PX_read_primary_index(index), 0) << px;
    // pxlib replaces the block list it built on open without freeing it.
    doc->free(doc, doc->px_indexdata);
    doc->px_indexdata = nullptr;
    EXPECT_EQ(PX_add_primary_index(doc, index), 0) << px;
  }
  int n = PX_get_num_records(doc);
  std::vector<char> buf(PX_get_recordsize(doc));
  for (int i = 0; i < n; ++i) {
    if (!PX_get_record(doc, i, buf.data())) {
      ADD_FAILURE() << "pxlib cannot read record " << i;
      break;
    }
    out.emplace_back(buf.data(), buf.size());
  }
  PX_close(doc);
  PX_delete(doc);
  if (index) {
    // pxlib leaves the keys it copied and the index document itself to the caller.
    auto* entries = static_cast<pxpindex_t*>(index->px_data);
    for (int i = 0; i < index->px_datalen; ++i) index->free(index, entries[i].data);
    PX_close(index);
    PX_delete(index);
  }
  return out;
}
#endif

TEST(PrimaryIndex, PxlibReadsTheTableThroughARebuiltIndex) {
#ifndef TESSALY_HAVE_PXLIB
  GTEST_FAIL() << "needs pxlib (pxlib-dev)";
#else
  for (const char* rel : {"generated/keyed7.db", "paradoxdriver/areas/ZIPCODES.DB",
                          "paradoxdriver/db/AREACODES.DB", "paradoxdriver/joins/C.DB"}) {
    SCOPED_TRACE(rel);
    TempDir dir;
    std::string db = dir.copy_in(corpus(rel));
    auto l = layout_of(db);
    std::string px = dir.file("rebuilt.px");
    {
      auto f = Env::default_env()->open(px, OpenMode::kCreate);
      paradox::write_primary_index(*f, l, block_refs(data_blocks(l)));
    }
    auto plain = pxlib_records(db, "");
    auto indexed = pxlib_records(db, px);
    EXPECT_EQ(indexed.size(), plain.size());
    EXPECT_TRUE(indexed == plain);
  }
#endif
}

TEST(PrimaryIndex, DamagedIndexesGiveClearErrors) {
  auto l = layout_of(corpus("generated/keyed7.db"));
  std::string original = slurp(px_of(l.path));
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"file type", 0x04, "\x09", "unknown file type"},
      {"block size", 0x05, std::string(1, '\0'), "block size"},
      {"record size", 0x00, "\x0b", "record size"},
      {"block count", 0x0c, "\x40", "blocks"},
      {"root", 0x1e, "\x05", "root block"},
      {"block size in block", 0x800 + 4, "\xff\x7f", "invalid size"},
      {"zero pointer", 0x800 + 6 + 4, std::string("\x80\x00", 2), "block pointer 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string bad = original;
    bad.replace(c.offset, c.bytes.size(), c.bytes);
    std::string path = dir.file("bad.px");
    {
      auto f = Env::default_env()->open(path, OpenMode::kCreate);
      f->write_at(0, bad.data(), bad.size());
    }
    auto f = Env::default_env()->open(path, OpenMode::kRead);
    try {
      paradox::read_primary_index(*f, l);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("bad.px"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tessaly::testing
