// Opening a Paradox table reads only its header: damage in the block chain is found by the
// first use that walks it (a scan, a read by row number, a write), which warns and stops
// writes, while a key look-up through the .px reads just the blocks it needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "common/temp_dir.h"
#include "tessaly/error.h"
#include "tessaly/table.h"

namespace tessaly::paradox {
namespace {

using testing::read_file_bytes;
using testing::TempDir;
using testing::write_file_bytes;

const std::string kKeyed = std::string(TESSALY_CORPUS_DIR) + "/paradox/generated/keyed7";

uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

void put_u16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

// A copy of the keyed corpus table (600 records in 12 blocks, with its .px), and the file
// offset of the block `nth` along its chain.
struct KeyedCopy {
  TempDir dir;
  std::string db = dir.copy_in(kKeyed + ".db");
  std::string px = dir.copy_in(kKeyed + ".px");

  size_t block_offset(int nth) const {
    const std::string b = read_file_bytes(db);
    const size_t header = u16(b, 2), block = size_t{static_cast<unsigned char>(b[5])} * 1024;
    uint16_t n = u16(b, 0x0E);
    for (int i = 1; i < nth; ++i) n = u16(b, header + (n - 1u) * block);
    return header + (n - 1u) * block;
  }
};

uint64_t scan_all(Table& t, std::vector<RowId>* ids = nullptr, std::vector<Row>* rows = nullptr) {
  uint64_t n = 0;
  auto c = t.scan();
  while (c->next()) {
    ++n;
    if (ids) ids->push_back(c->id());
    if (rows) rows->push_back(c->row());
  }
  return n;
}

bool any_contains(const std::vector<std::string>& list, const std::string& part) {
  for (const auto& s : list)
    if (s.find(part) != std::string::npos) return true;
  return false;
}

TEST(ParadoxLazyOpen, ChainDamageIsFoundByTheFirstWalkAndStopsWrites) {
  struct Damage {
    const char* name;
    size_t at;  // offset in the sixth block of the chain
    uint16_t value;
    const char* warning;
  };
  const Damage cases[] = {
      {"record size mismatch", 4, 1, "record size mismatch"},
      {"loop", 0, 3, "loops back"},
      {"link beyond the file", 0, 500, "beyond the file"},
      {"wrong back link", 2, 9, "links back"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    KeyedCopy copy;
    std::string bytes = read_file_bytes(copy.db);
    put_u16(bytes, copy.block_offset(6) + d.at, d.value);
    write_file_bytes(copy.db, bytes);

    auto t = open_table(copy.db);
    EXPECT_TRUE(t->warnings().empty());
    EXPECT_FALSE(t->read_only());
    EXPECT_EQ(t->row_count(), 600u);  // the header's count until the chain is walked
    // A look-up in the first block goes through the .px and reads no further.
    Row first = t->read(*t->find_key({Value::integer(-3000)}));
    EXPECT_EQ(first[0].as_int(), -3000);
    EXPECT_TRUE(t->warnings().empty());

    scan_all(*t);
    EXPECT_TRUE(any_contains(t->warnings(), d.warning));
    EXPECT_TRUE(t->read_only());
    EXPECT_NE(t->read_only_reason().find("damaged"), std::string::npos);

    // A write on a table opened afresh walks the chain before it changes anything.
    auto fresh = open_table(copy.db);
    Row row = first;
    row[0] = Value::integer(100000);
    try {
      fresh->insert(row);
      ADD_FAILURE() << "the damaged table was written";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kReadOnly);
    }
    EXPECT_TRUE(any_contains(fresh->warnings(), d.warning));
    EXPECT_EQ(read_file_bytes(copy.db), bytes);
  }
}

TEST(ParadoxLazyOpen, WrongHeaderCountStandsUntilAScanCountsTheRecords) {
  KeyedCopy copy;
  std::string bytes = read_file_bytes(copy.db);
  put_u16(bytes, 6, 599);
  write_file_bytes(copy.db, bytes);
  auto t = open_table(copy.db);
  EXPECT_EQ(t->row_count(), 599u);
  EXPECT_TRUE(t->warnings().empty());
  EXPECT_EQ(scan_all(*t), 600u);
  EXPECT_EQ(t->row_count(), 600u);
  EXPECT_TRUE(any_contains(t->warnings(), "header counts 599 records"));
  EXPECT_TRUE(t->read_only());
}

TEST(ParadoxLazyOpen, RowsFoundByScanKeyAndNumberAgree) {
  KeyedCopy copy;
  std::vector<RowId> ids;
  std::vector<Row> rows;
  {
    // Ids handed out by a scan that walked the chain itself stay valid after the walk has
    // become the table's block list, and match the ids by row number.
    auto t = open_table(copy.db);
    ASSERT_EQ(scan_all(*t, &ids, &rows), 600u);
    for (uint64_t i = 0; i < 600; i += 37) {
      EXPECT_EQ(t->row_id(i), ids[i]);
      EXPECT_EQ(t->read(ids[i]), rows[i]);
    }
  }
  {
    // Read by key before anything built the block list, then by number.
    auto t = open_table(copy.db);
    for (uint64_t i = 0; i < 600; i += 41) {
      std::optional<RowId> id = t->find_key({rows[i][0]});
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(t->read(*id), rows[i]);
    }
    EXPECT_FALSE(t->find_key({Value::integer(-5)}).has_value());
    EXPECT_EQ(t->read(t->row_id(599)), rows[599]);
    EXPECT_TRUE(t->warnings().empty());
  }
  {
    // A partial scan leaves no half list behind: a write after it sees every block.
    auto t = open_table(copy.db);
    auto c = t->scan();
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(c->next());
    Row row = rows[0];
    row[0] = Value::integer(100000);
    t->insert(row);
    EXPECT_EQ(t->row_count(), 601u);
    EXPECT_EQ(scan_all(*t), 601u);
  }
  auto t = open_table(copy.db);
  EXPECT_TRUE(t->find_key({Value::integer(100000)}).has_value());
  EXPECT_TRUE(t->warnings().empty());
}

}  // namespace
}  // namespace tessaly::paradox
