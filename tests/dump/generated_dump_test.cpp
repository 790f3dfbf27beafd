// Dumps of tables made for the purpose: text that needs every escape, NUL bytes, names that
// clash once converted, a table that cannot be read, and scripts whose row-count check must
// stop the load when a row went missing on the way.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include "common/run_program.h"
#include "common/temp_dir.h"
#include "dump/dump.h"
#include "targets.h"

namespace tessaly::testing {
namespace {

const std::string kDumpTool = TESSALY_BINARY_DIR "/tessaly-sql";

// Text a COPY line, a SQL literal and a CSV field each must escape.
const std::vector<std::string> kAwkwardTexts = {
    "tab\there",         "line\nbreak",
    "cr\r\nlf",          "back\\slash \\N",
    "quote ' and \" ,;", std::string("nul\0byte", 8),
    "Grüße €",           "",
};

// A field of a record (1-based; the field 0-based) and the bytes it gets.
struct DbfFieldBytes {
  uint32_t recno;
  int field;
  std::string bytes;
};

// Overwrites fields of the dBASE table at `path`, as another program that wrote nonsense there
// would.
void overwrite_dbf_fields(const std::string& path, const std::vector<DbfFieldBytes>& edits) {
  std::string all = read_file_bytes(path);
  auto le16 = [&](size_t at) {
    return static_cast<unsigned char>(all[at]) | static_cast<unsigned char>(all[at + 1]) << 8;
  };
  for (const DbfFieldBytes& e : edits) {
    size_t at = le16(8) + size_t{e.recno - 1} * le16(10) + 1;
    for (int i = 0; i < e.field; ++i) at += static_cast<unsigned char>(all[32 + 32 * i + 16]);
    all.replace(at, e.bytes.size(), e.bytes);
  }
  write_file_bytes(path, all);
}

class GeneratedDump : public ::testing::Test {
 protected:
  void SetUp() override {
    // dBASE: text of every kind, in a character field and in a memo (where a NUL byte makes
    // the engine read the memo as binary).
    Schema people({Field{"NAME", FieldType::kChar, 30}, Field{"NOTE", FieldType::kMemo, 10},
                   Field{"AMOUNT", FieldType::kNumeric, 10, 2}});
    create_table(dir_.file("people.dbf"), people);
    auto t = open_table(dir_.file("people.dbf"));
    for (size_t i = 0; i < kAwkwardTexts.size(); ++i)
      t->insert({Value::text(kAwkwardTexts[i]), Value::text(kAwkwardTexts[i]),
                 Value::decimal(Decimal{static_cast<int64_t>(i) * 125, 2})});
    t.reset();
    // Paradox of the same name, keyed, with a field PostgreSQL keeps for itself.
    Schema keyed({Field{"Id", FieldType::kLong, 4}, Field{"xmin", FieldType::kChar, 10}});
    keyed.key_fields = 1;
    create_table(dir_.file("people.db"), keyed);
    auto k = open_table(dir_.file("people.db"));
    for (int i = 1; i <= 3; ++i)
      k->insert({Value::integer(i), Value::text("x" + std::to_string(i))});
    k.reset();
    write_file_bytes(dir_.file("broken.dbf"), "not a table at all");
  }

  ProgramRun dump(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-d", dir_.path(), "--dump"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(kDumpTool, all);
  }

  EngineTable engine(const std::string& file, dump::Target target) {
    OpenOptions o;
    o.read_only = true;
    return read_engine_table(dir_.file(file), o, target);
  }

  TempDir dir_;
};

TEST_F(GeneratedDump, PostgreSQLLoadsEverythingReadableAndReportsTheRest) {
  PgServer* pg = PgServer::get();
  if (!pg) GTEST_SKIP() << "no PostgreSQL server: " << PgServer::why();
  ProgramRun run = dump({"postgresql"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("broken.dbf: skipped: "), std::string::npos) << run.err;
  // The NUL byte of the character field and of the memo, one value each.
  EXPECT_NE(run.err.find("column name: 1 values held NUL bytes"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("column note: 1 values held NUL bytes"), std::string::npos) << run.err;
  const auto names = tables_of_script(run.out);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at("people.db"), "people");
  EXPECT_EQ(names.at("people.dbf"), "people_2");

  const std::string script = dir_.file("dump.sql");
  write_file_bytes(script, run.out);
  std::string db;
  ProgramRun load = pg->load_into_empty(script, &db);
  ASSERT_EQ(load.status, 0) << load.err;
  std::map<std::string, EngineTable> engines;
  std::map<std::string, std::vector<Family>> wanted;
  for (const auto& [file, name] : names) {
    engines.emplace(file, engine(file, dump::Target::kPostgres));
    wanted[name] = engines.at(file).families;
  }
  const auto loaded = read_pg_tables(*pg, db, wanted);
  for (const auto& [file, name] : names) {
    const TargetTable& t = loaded.at(name);
    expect_same_table(engines.at(file), t, file);
    if (file == "people.db") {
      EXPECT_EQ(t.columns, (std::vector<std::string>{"id", "xmin_2"}));
    }
  }
}

// Values the engine cannot read are counted per column with the first of them, as the dump's
// own changes are, instead of a warning line per value.
TEST_F(GeneratedDump, UnreadableValuesCountedPerColumn) {
  const std::string bad = dir_.file("bad.dbf");
  create_table(bad, Schema({Field{"WHEN", FieldType::kDate, 8}, Field{"N", FieldType::kNumeric, 6},
                            Field{"NOTE", FieldType::kChar, 10}}));
  {
    auto t = open_table(bad);
    for (int i = 0; i < 5; ++i)
      t->insert({Value::date(cal::days_from_civil(2020, 1, 1 + i)), Value::integer(i),
                 Value::text("ok")});
  }
  overwrite_dbf_fields(bad, {{2, 0, "20201301"}, {4, 0, "2020x101"}, {5, 1, "  1e3x"}});
  ProgramRun run = dump({"postgresql", "bad.dbf"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("bad.dbf: column when: 2 values could not be read and were written as "
                         "NULL (the first: record 2: \"20201301\" is not a date)\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("bad.dbf: column n: 1 values could not be read"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("column note"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;

  // Past the engine's list of problems the counts are lower bounds, and say so.
  const std::string many = dir_.file("many.dbf");
  create_table(many, Schema({Field{"WHEN", FieldType::kDate, 8}}));
  constexpr uint32_t kBadDates = 300;
  std::vector<DbfFieldBytes> edits;
  {
    auto t = open_table(many);
    t->begin();
    for (uint32_t r = 1; r <= kBadDates; ++r) {
      t->insert({Value::date(1)});
      edits.push_back({r, 0, "19991399"});
    }
    t->commit();
  }
  overwrite_dbf_fields(many, edits);
  run = dump({"postgresql", "many.dbf"});
  EXPECT_NE(run.err.find("many.dbf: column when: at least "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("more problems are not listed"), std::string::npos) << run.err;
}

// A table that does not say its code page is read in the one --codepage names, else in the one
// the engine configuration gives its driver, else in dBASE's usual 1252.
TEST_F(GeneratedDump, UnmarkedTablesReadInTheCodePageAskedFor) {
  const std::string path = dir_.file("unmarked.dbf");
  create_table(path, Schema({Field{"NAME", FieldType::kChar, 4}}));
  open_table(path)->insert({Value::text("x")});
  std::string bytes = read_file_bytes(path);
  bytes[29] = 0;  // no language driver byte
  write_file_bytes(path, bytes);
  overwrite_dbf_fields(path, {{1, 0, "\x8E"}});
  struct PageCase {
    int option, dbase, paradox;
    const char* text;
  };
  const PageCase cases[] = {
      {0, 0, 0, "\u017D"},      // 1252
      {850, 0, 0, "\u00C4"},    // --codepage
      {0, 866, 0, "\u041E"},    // the dBASE driver's setting
      {850, 866, 0, "\u00C4"},  // the option before the setting
      {0, 0, 866, "\u017D"},    // the other driver's setting is not this table's
      {0, 850, 1252, "\u00C4"},
  };
  for (const PageCase& c : cases) {
    dump::DumpRequest request;
    request.directory = dir_.path();
    request.tables = {"unmarked.dbf"};
    request.open.codepage = c.option;
    request.drivers[static_cast<size_t>(Format::kDbase)].codepage = c.dbase;
    request.drivers[static_cast<size_t>(Format::kParadox)].codepage = c.paradox;
    std::ostringstream out, report;
    EXPECT_EQ(dump::run_dump(request, out, report), 0) << report.str();
    EXPECT_NE(out.str().find(std::string("FROM stdin;\n") + c.text + "\n"), std::string::npos)
        << c.option << " " << c.dbase << " " << c.paradox << ":\n"
        << out.str();
  }
  // The tool passes --codepage on.
  ProgramRun run = dump({"csv", "--out", dir_.file("csv"), "--codepage", "cp850", "unmarked"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file_bytes(dir_.file("csv/unmarked.csv")), "name\r\n\u00C4\r\n");
}

TEST_F(GeneratedDump, SqliteKeepsNulBytes) {
  ProgramRun run = dump({"sqlite", "people.dbf"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string path = dir_.file("dump.db");
  ProgramRun load = run_program("/usr/bin/sqlite3", {path}, run.out);
  ASSERT_EQ(load.status, 0) << load.err;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EngineTable e = engine("people.dbf", dump::Target::kSqlite);
  expect_same_table(e, read_sqlite_table(db, "people", e.families), "people.dbf");
  sqlite3_close(db);
}

// A script that lost a row on the way loads nothing: the count check fails the transaction.
TEST_F(GeneratedDump, RowCountCheckStopsALoadThatLostARow) {
  auto drop_line = [](std::string script, const std::string& line) {
    const size_t at = script.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) script.erase(at, line.size());
    return script;
  };
  if (PgServer* pg = PgServer::get()) {
    ProgramRun run = dump({"postgresql", "people.db"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string script = dir_.file("short.sql");
    write_file_bytes(script, drop_line(run.out, "2\tx2\n"));
    std::string db;
    ProgramRun load = pg->load_into_empty(script, &db);
    EXPECT_NE(load.status, 0);
    EXPECT_NE(load.err.find("table people: 2 rows loaded, 3 in the dump"), std::string::npos)
        << load.err;
    EXPECT_TRUE(pg->query(db, "SELECT relname FROM pg_class WHERE relname = 'people'").empty());
  } else {
    std::cout << "PostgreSQL part skipped: " << PgServer::why() << "\n";
  }
  ProgramRun run = dump({"sqlite", "people.db"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string path = dir_.file("short.db");
  ProgramRun load = run_program("/usr/bin/sqlite3", {path}, drop_line(run.out, ",\n(2,'x2')"));
  EXPECT_NE(load.status, 0);
  EXPECT_NE(load.err.find("people: 3 rows in the dump"), std::string::npos) << load.err;
  ProgramRun tables = run_program("/usr/bin/sqlite3", {path, ".tables"});
  EXPECT_EQ(tables.out, "");
}

TEST_F(GeneratedDump, CsvFilesPerTable) {
  const std::string out = dir_.file("csv");
  ProgramRun run = dump({"csv", "--out", out, "people"});
  EXPECT_EQ(run.status, 0) << run.err;
  EngineTable e = engine("people.dbf", dump::Target::kCsv);
  expect_same_table(e, read_csv_table(out + "/people_2.csv", e.families), "people.dbf", false);
  // The header holds the column names, as the scripts name the columns.
  EXPECT_EQ(read_file_bytes(out + "/people.csv"), "id,xmin_2\r\n1,x1\r\n2,x2\r\n3,x3\r\n");
}

}  // namespace
}  // namespace tessaly::testing
