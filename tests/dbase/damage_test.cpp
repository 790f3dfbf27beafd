// Damaged tables: bytes flipped, files cut short. The engine either refuses with a clear error
// or reads what it can and says what is wrong; it never crashes, and it never writes to a
// file it did not understand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/byte_order.h"
#include "dbase/header.h"
#include "dbase_fixture.h"
#include "tessaly/error.h"

namespace tessaly::dbase {
namespace {

using namespace test;

const std::string kCorpus = std::string(TESSALY_CORPUS_DIR) + "/dbase";

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Everything a reader does with a table; returns false when opening failed (with an Error).
bool read_everything(const std::string& path, std::string* error) {
  OpenOptions ro;
  ro.read_only = true;
  std::unique_ptr<Table> t;
  // Only the opening is guarded. An Error thrown later, while scanning or reading, leaves this
  // function and fails the test, so once a table opens, damage found in its rows has to show up as
  // warnings.
  try {
    t = open_table(path, ro);
  } catch (const Error& e) {
    *error = e.what();
    return false;
  }
  // The rows are read twice, in order through the cursor and then one by one through their row
  // ids, so that both ways in meet the damaged bytes.
  auto cursor = t->scan();
  while (cursor->next()) (void)cursor->row();
  uint64_t n = t->row_count();
  for (uint64_t i = 0; i < n; ++i) (void)t->read(t->row_id(i));
  (void)t->warnings();
  return true;
}

// A corpus table and the memo file that belongs to it, both as paths below kCorpus.
struct Source {
  const char* dbf;
  const char* memo;  // "" when none
};

const Source kSources[] = {
    {"generated/db3_types.dbf", "generated/db3_types.dbt"},
    {"generated/db4_memo.dbf", "generated/db4_memo.dbt"},
    {"generated/vfp_nulls.dbf", "generated/vfp_nulls.fpt"},
    {"go-dbase/TEST.DBF", "go-dbase/TEST.FPT"},
    {"php-xbase/dBaseVII.dbf", "php-xbase/dBaseVII.dbt"},
    {"infused-dbf/dbase_31.dbf", ""},
};

// Deterministic pseudo-random numbers, so a failure can be replayed.
struct Lcg {
  uint32_t state;
  // The product wraps modulo 2^32, which is well defined for unsigned numbers: from 12345 the
  // first draw is 87628868.
  uint32_t next() { return state = state * 1664525u + 1013904223u; }
};

TEST(Damage, FlippedBytesNeverCrash) {
  // One generator serves all the sources, so adding, removing or reordering a source, or changing
  // the number of rounds, changes the damage done in everything that follows.
  Lcg rng{12345};
  for (const Source& s : kSources) {
    std::string dbf = testing::read_file_bytes(kCorpus + "/" + s.dbf);
    std::string memo = *s.memo ? testing::read_file_bytes(kCorpus + "/" + s.memo) : "";
    // Taken from the undamaged bytes, so the range of the flips stays the same even when a round
    // overwrites the length field itself.
    uint16_t header_length = get_le16(dbf.data() + 8);
    for (int round = 0; round < 60; ++round) {
      testing::TempDir dir;
      std::string d = dbf, m = memo;
      // With a memo, every third round damages the memo instead of the table; without one, all 60
      // rounds hit the table. Round 5, for example, puts two flips into the memo.
      bool in_memo = !m.empty() && round % 3 == 2;
      // Refers to this round's copy, so damage does not pile up from one round to the next.
      std::string& target = in_memo ? m : d;
      // Header bytes mostly: that is where a flip changes the most.
      size_t limit = in_memo ? std::min<size_t>(m.size(), 1024) : header_length + 64u;
      for (int k = 0; k < 1 + round % 4; ++k) {
        // The smaller of the two bounds keeps the position inside files shorter than the limit.
        size_t at = rng.next() % std::min(limit, target.size());
        target[at] = static_cast<char>(rng.next() & 0xFF);
      }
      std::string path = dir.file(path::filename(s.dbf));
      write_bytes(path, d);
      if (*s.memo) write_bytes(dir.file(path::filename(s.memo)), m);
      std::string error;
      // Refusing and opening are both accepted here; a refusal must carry a message.
      if (!read_everything(path, &error)) {
        EXPECT_FALSE(error.empty());
      }
    }
  }
}

TEST(Damage, CutFilesReadWhatIsThere) {
  for (const Source& s : kSources) {
    std::string dbf = testing::read_file_bytes(kCorpus + "/" + s.dbf);
    uint16_t header_length = get_le16(dbf.data() + 8);
    uint16_t record_length = get_le16(dbf.data() + 10);
    // The cuts fall on both sides of the 32-byte main header and of the end of the whole header.
    // The next one keeps one full record and three bytes of the second, and the last takes two
    // bytes off the end.
    std::vector<size_t> cuts = {0,
                                1,
                                31,
                                32,
                                header_length - 1u,
                                header_length,
                                header_length + record_length + 3u,
                                dbf.size() - 2};
    for (size_t cut : cuts) {
      // substr would hand back the whole file for such a cut, and an undamaged table would fail
      // the checks below.
      if (cut >= dbf.size()) continue;
      testing::TempDir dir;
      std::string path = dir.file(path::filename(s.dbf));
      write_bytes(path, dbf.substr(0, cut));
      if (*s.memo) dir.copy_in(kCorpus + "/" + s.memo);
      std::string error;
      if (!read_everything(path, &error)) {
        // Refusal is allowed only while the header is incomplete; a file cut exactly at
        // header_length must open, with no records in it.
        EXPECT_LT(cut, header_length) << s.dbf << " cut at " << cut;
        EXPECT_NE(error.find(path::filename(s.dbf)), std::string::npos) << error;
        continue;
      }
      // Cut inside the records: the table opens, shows the whole records, refuses writes.
      auto before = snapshot(dir.path());
      auto t = open_rw(path);
      EXPECT_TRUE(t->read_only()) << s.dbf << " cut at " << cut;
      EXPECT_FALSE(t->warnings().empty());
      EXPECT_THROW(t->insert(Row(t->schema().size())), Error);
      // Closes the table first, so that anything written on closing would show in the second
      // snapshot.
      t.reset();
      EXPECT_EQ(changed_files(snapshot(dir.path()), before), "");
    }
  }
}

TEST(Damage, CutMemoFilesGiveNullsAndWarnings) {
  for (const Source& s : kSources) {
    if (!*s.memo) continue;
    std::string memo = testing::read_file_bytes(kCorpus + "/" + s.memo);
    for (size_t cut : {size_t{0}, size_t{7}, size_t{600}, memo.size() / 2}) {
      testing::TempDir dir;
      std::string path = dir.copy_in(kCorpus + "/" + s.dbf);
      write_bytes(dir.file(path::filename(s.memo)), memo.substr(0, cut));
      std::string error;
      // A damaged memo must not keep the table itself from opening.
      ASSERT_TRUE(read_everything(path, &error)) << s.memo << " cut at " << cut << ": " << error;
      OpenOptions ro;
      ro.read_only = true;
      // read_everything gives up its table on return, so the warnings are collected on a second
      // one, after its rows have been read.
      auto t = open_table(path, ro);
      read_all(*t);
      EXPECT_FALSE(t->warnings().empty()) << s.memo << " cut at " << cut;
    }
  }
}

TEST(Damage, HeaderErrorsSayWhatIsWrong) {
  std::string good = testing::read_file_bytes(kCorpus + "/generated/db3_deleted.dbf");
  struct Patch {
    size_t at;
    std::string bytes;
    const char* says;
  };
  // The two-byte patches pass their length because a literal would otherwise end at its first NUL.
  // Stored low byte first, they make the header length 16 and 32767.
  std::vector<Patch> patches = {
      {0, "\x02", "dBASE II"},
      {0, "\x07", "unknown dBASE version"},
      {8, std::string("\x10\x00", 2), "too small"},
      {8, std::string("\xFF\x7F", 2), "past the end of the file"},
      {15, "\x01", "encrypted"},
  };
  for (const Patch& p : patches) {
    testing::TempDir dir;
    std::string bytes = good;
    // Replaces as many bytes as it inserts, so the file keeps its size and all other offsets.
    bytes.replace(p.at, p.bytes.size(), p.bytes);
    std::string path = dir.file("t.dbf");
    write_bytes(path, bytes);
    try {
      open_table(path);
      ADD_FAILURE() << "opened a table with " << p.says;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(p.says), std::string::npos) << e.what();
    }
  }
}

// A table of one field and one record, made byte by byte so a descriptor can say anything.
std::string one_field_table(uint8_t version, char type, uint8_t width, uint8_t decimals,
                            const std::string& record) {
  // 65 bytes: 32 of main header, one 32-byte field descriptor and the 0x0D that ends the list.
  std::string h(65, '\0');
  h[0] = static_cast<char>(version);
  h[4] = 1;  // one record
  put_le16(h.data() + 8, 65);
  // The extra byte is the deletion flag, so an 8-byte field gives a record length of 9.
  put_le16(h.data() + 10, static_cast<uint16_t>(1 + record.size()));
  h.replace(32, 6, "AMOUNT");
  // The descriptor starts at 32, with the type at its byte 11, the width at 16 and the decimals at
  // 17.
  h[43] = type;
  h[48] = static_cast<char>(width);
  h[49] = static_cast<char>(decimals);
  h[64] = 0x0D;
  return h + " " + record + "\x1A";
}

TEST(Damage, FieldWidthsThatDoNotFitTheirTypeAreRefused) {
  struct Case {
    uint8_t version;
    char type;
    uint8_t width;
  };
  // Binary fields shorter than their type: reading them would run past the field.
  const Case cases[] = {{0x30, 'I', 2}, {0x30, 'B', 3}, {0x30, 'T', 5}, {0x30, 'Y', 1},
                        {0x03, '@', 4}, {0x03, 'O', 7}, {0x30, 'V', 0}, {0x03, 'D', 6}};
  for (const Case& c : cases) {
    testing::TempDir dir;
    std::string path = dir.file("t.dbf");
    // The record is exactly as long as the declared width, so the lengths agree with each other
    // and only the pairing of type and width is wrong.
    write_bytes(path, one_field_table(c.version, c.type, c.width, 0, std::string(c.width, 'x')));
    try {
      open_table(path);
      ADD_FAILURE() << "opened a " << c.type << " field " << int(c.width) << " bytes wide";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
      EXPECT_NE(std::string(e.what()).find("AMOUNT"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("t.dbf"), std::string::npos) << e.what();
    }
  }
}

TEST(Damage, DecimalsBeyondTheWidthReadTheDigitsAsWritten) {
  // From just past the width of 8 up to the largest value the byte can hold.
  for (uint8_t decimals : {uint8_t{9}, uint8_t{60}, uint8_t{255}}) {
    testing::TempDir dir;
    std::string path = dir.file("t.dbf");
    write_bytes(path, one_field_table(0x03, 'N', 8, decimals, "0.000001"));
    auto t = open_rw(path);
    EXPECT_TRUE(t->read_only());
    std::string warnings;
    for (const std::string& w : t->warnings()) warnings += w + "\n";
    EXPECT_NE(warnings.find("decimals"), std::string::npos) << warnings;
    auto rows = read_all(*t);
    ASSERT_EQ(rows.size(), 1u);
    // The six decimals stored in the field decide the value, not the count in the descriptor.
    EXPECT_EQ(rows[0][0].to_string(), "0.000001");
  }
}

}  // namespace
}  // namespace tessaly::dbase
