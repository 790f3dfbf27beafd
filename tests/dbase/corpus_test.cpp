// Every dBASE table of the shared corpus read by the engine and compared with the dump an
// independent reader made of it. Where the dump itself could not tell the truth (the manifest
// says so), the test states what the engine reads instead and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "common/json.h"
#include "dbase/dbf_table.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"
#include "tessaly/table.h"

namespace tessaly::dbase {
namespace {

using testing::Json;
namespace fs = std::filesystem;

const std::string kReadCorpus = std::string(TESSALY_CORPUS_DIR) + "/dbase";

std::vector<std::string> corpus_tables() {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kReadCorpus)) {
    std::string ext = e.path().extension().string();
    if (ext != ".dbf" && ext != ".DBF") continue;
    out.push_back(fs::relative(e.path(), kReadCorpus).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string oracle_path(const std::string& rel) {
  return kReadCorpus + "/" + path::replace_extension(rel, ".oracle.json");
}

// The iconv name of an encoding as the dump names it.
std::string iconv_name(const std::string& python) {
  if (python == "latin-1") return "LATIN1";
  if (python == "utf-8") return "UTF-8";
  if (python == "cp936") return "GBK";
  std::string up = python;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

// Text the dump decoded with its encoding, re-decoded with the engine's code page: the same
// bytes seen the engine's way. Equal encodings (or plain ASCII) need nothing.
class Transcoder {
 public:
  Transcoder(const std::string& oracle_encoding, const CodePage& engine) : engine_(engine) {
    std::string name = iconv_name(oracle_encoding);
    if (oracle_encoding != "ascii" && name != engine.name())
      oracle_ = std::make_unique<CodePage>(name);
  }
  std::string operator()(const std::string& text) const {
    if (!oracle_) return text;
    std::string bytes;
    if (!oracle_->try_from_utf8(text, &bytes)) return "<not in " + oracle_->name() + ">";
    return engine_.to_utf8(bytes);
  }

 private:
  const CodePage& engine_;
  std::unique_ptr<CodePage> oracle_;
};

// Compares one dumped cell with the engine's value; returns a description of the difference.
std::string compare_cell(const Json& cell, const Value& v, char type, const Transcoder& tx,
                         bool* invalid) {
  if (cell.type == Json::Type::kObject && cell.has("invalid")) {
    *invalid = true;
    return v.is_null() ? "" : "an unreadable cell should read as NULL, got " + v.to_string();
  }
  if (cell.is_null()) return v.is_null() ? "" : "expected NULL, got " + v.to_string();
  if (v.is_null()) return "got NULL";
  if (cell.type == Json::Type::kObject && cell.has("hex")) {
    if (v.kind() != Value::Kind::kBytes) return "expected bytes";
    return v.to_string() == cell["hex"].as_string() ? "" : "bytes differ";
  }
  if (cell.type == Json::Type::kBool) {
    if (v.kind() != Value::Kind::kBool) return "expected a logical";
    return v.as_bool() == cell.boolean ? "" : "logical differs";
  }
  if (cell.type == Json::Type::kNumber) {
    if (type == 'B' || type == 'O') {
      if (v.kind() != Value::Kind::kDouble) return "expected a double";
      return v.as_double() == cell.as_double() ? ""
                                               : "double " + v.to_string() + " vs " + cell.text;
    }
    return v.to_string() == cell.text ? "" : v.to_string() + " vs " + cell.text;
  }
  const std::string& s = cell.as_string();
  switch (type) {
    case 'C':
    case 'V':
    case 'M':
      if (v.kind() != Value::Kind::kText) return "expected text, got " + v.to_string();
      return v.as_text() == tx(s) ? "" : "\"" + v.as_text() + "\" vs \"" + tx(s) + "\"";
    default:
      return v.to_string() == s ? "" : v.to_string() + " vs " + s;
  }
}

struct Outcome {
  bool match = true;
  std::vector<std::string> differences;
};

// Reads the table and compares it with the dump; `skip_rows` lists dumped rows not compared.
Outcome compare_table(Table& table, const Json& oracle) {
  Outcome out;
  auto fail = [&](const std::string& what) {
    out.match = false;
    if (out.differences.size() < 20) out.differences.push_back(what);
  };
  auto* dbf = dynamic_cast<DbfTable*>(&table);
  const CodePage& cp = *dbf->layout().codepage;
  Transcoder tx(oracle["encoding_used"].as_string(), cp);

  const Json& fields = oracle["fields"];
  const Schema& schema = table.schema();
  if (schema.size() != fields.size()) fail("field count differs");
  std::vector<char> types;
  for (size_t i = 0; i < std::min(schema.size(), fields.size()); ++i) {
    const Json& f = fields[i];
    types.push_back(f["type"].as_string()[0]);
    if (schema[i].name != tx(f["name"].as_string()))
      fail("field " + std::to_string(i) + " name " + schema[i].name);
    if (schema[i].native != static_cast<uint8_t>(types.back()))
      fail("field " + schema[i].name + " type");
    if (schema[i].size != f["length"].as_int()) fail("field " + schema[i].name + " length");
  }

  const Json& records = oracle["records"];
  auto cursor = table.scan();
  size_t r = 0;
  bool invalid_seen = false;
  while (cursor->next()) {
    if (r >= records.size()) {
      fail("more rows than the dump");
      break;
    }
    const Row& row = cursor->row();
    for (size_t c = 0; c < std::min(row.size(), types.size()); ++c) {
      bool invalid = false;
      std::string d = compare_cell(records[r][c], row[c], types[c], tx, &invalid);
      invalid_seen |= invalid;
      if (!d.empty()) fail("row " + std::to_string(r + 1) + " " + schema[c].name + ": " + d);
    }
    ++r;
  }
  if (r != records.size())
    fail("read " + std::to_string(r) + " rows, the dump has " + std::to_string(records.size()));
  if (table.row_count() != r) fail("row_count() disagrees with the scan");
  if (invalid_seen && table.warnings().empty()) fail("unreadable cells but no warning");
  return out;
}

class CorpusTest : public ::testing::TestWithParam<std::string> {};

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

std::unique_ptr<Table> open_read_only(const std::string& rel) {
  OpenOptions opts;
  opts.read_only = true;
  return open_table(kReadCorpus + "/" + rel, opts);
}

bool contains(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& t : texts)
    if (t.find(part) != std::string::npos) return true;
  return false;
}

// Tables whose dump is not the truth, with what the engine reads instead.
const std::set<std::string> kExplained = {
    "dbase-rs/stations_with_deleted.dbf",
    "infused-dbf/mazovia.dbf",
    "dans-dbf-lib/dbase3plus/fileExceptions/PNTRERR.DBF",
};

int g_tables = 0;
int g_matching = 0;

TEST_P(CorpusTest, ReadsLikeTheOracle) {
  const std::string rel = GetParam();
  Json oracle = Json::parse_file(oracle_path(rel));
  ++g_tables;
  if (oracle.has("error")) {
    // The dump could not read the file either: the engine must say clearly why.
    try {
      open_read_only(rel);
      FAIL() << "opened a table the oracle could not read: " << oracle["error"].as_string();
    } catch (const Error& e) {
      EXPECT_TRUE(e.code() == ErrorCode::kCorrupt || e.code() == ErrorCode::kUnsupported);
      EXPECT_NE(std::string(e.what()).find(path::filename(rel)), std::string::npos) << e.what();
      ++g_matching;
    }
    return;
  }
  auto table = open_read_only(rel);
  if (kExplained.count(rel)) return;  // see the tests below
  Outcome o = compare_table(*table, oracle);
  std::string all;
  for (const std::string& d : o.differences) all += "\n  " + d;
  EXPECT_TRUE(o.match) << rel << all;
  if (o.match) ++g_matching;
}

INSTANTIATE_TEST_SUITE_P(Dbase, CorpusTest, ::testing::ValuesIn(corpus_tables()), test_name);

// The header gives a record length one byte short of what the fields take. The dump's reader
// steps field by field for live records but by the header's length past deleted ones, so after
// the deleted first record it reads every field one byte late (the leading blanks) and ends
// with a made-up row from the end-of-file mark. The records really lie 1017 bytes apart: five
// live ones after the deleted first.
TEST(CorpusExplained, RecordLengthShortByOne) {
  auto table = open_read_only("dbase-rs/stations_with_deleted.dbf");
  EXPECT_TRUE(table->read_only());
  EXPECT_NE(table->read_only_reason().find("record length"), std::string::npos);
  Json oracle = Json::parse_file(oracle_path("dbase-rs/stations_with_deleted.dbf"));
  const Json& records = oracle["records"];
  ASSERT_EQ(table->row_count(), records.size() - 1);
  auto cursor = table->scan();
  for (size_t r = 0; cursor->next(); ++r) {
    std::string dumped = records[r][0].as_string();
    ASSERT_EQ(dumped[0], ' ');
    EXPECT_EQ(cursor->row()[0].as_text(), dumped.substr(1));
  }
}

// Both records carry 0x00 as their deletion flag. The dump's reader skips such slots; dBASE
// treats only '*' as deleted, so the engine shows both and says so in a warning.
TEST(CorpusExplained, ZeroDeletionFlags) {
  auto table = open_read_only("infused-dbf/mazovia.dbf");
  EXPECT_EQ(table->row_count(), 2u);
  EXPECT_TRUE(contains(table->warnings(), "neither blank nor '*'"));
  // Language driver 0x69 (Mazovia) has no converter: text falls back to the default page.
  EXPECT_TRUE(contains(table->warnings(), "code page 620"));
}

// The first record points at memo block 99 of an 8-block memo file. The dump's reader returns
// an empty text for a block it cannot reach; the engine reads NULL and names the record.
TEST(CorpusExplained, MemoPointerPastTheEnd) {
  const std::string rel = "dans-dbf-lib/dbase3plus/fileExceptions/PNTRERR.DBF";
  auto table = open_read_only(rel);
  Json oracle = Json::parse_file(oracle_path(rel));
  auto cursor = table->scan();
  ASSERT_TRUE(cursor->next());
  EXPECT_TRUE(cursor->row()[1].is_null());
  EXPECT_EQ(oracle["records"][0][1].as_string(), "");
  EXPECT_TRUE(contains(table->warnings(), "record 1, field MEMO"));
  EXPECT_TRUE(contains(table->warnings(), "memo block 99 lies outside the memo file"));
  size_t rows = 1;
  for (; cursor->next(); ++rows) {
    bool invalid = false;
    Transcoder tx(oracle["encoding_used"].as_string(),
                  *dynamic_cast<DbfTable*>(table.get())->layout().codepage);
    EXPECT_EQ(compare_cell(oracle["records"][rows][1], cursor->row()[1], 'M', tx, &invalid), "");
  }
  EXPECT_EQ(rows, oracle["records"].size());
}

// Printed so the report can quote it; the assertions above decide pass or fail.
class CorpusSummary : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_tables)
      std::cout << "[corpus] " << g_matching << " of " << g_tables
                << " dBASE tables read exactly as their oracle dump (" << kExplained.size()
                << " more are explained by their own tests)\n";
  }
};
const auto* const kSummary = ::testing::AddGlobalTestEnvironment(new CorpusSummary);

}  // namespace
}  // namespace tessaly::dbase
