// Validity files: the corpus .val files parse, required fields, minimum, maximum and default
// are enforced with messages naming the field, and damaged files give clear errors.
#include <gtest/gtest.h>

#include <cstring>

#include "common/temp_dir.h"
#include "paradox/index/index_file.h"
#include "paradox_index/corpus_table.h"
#include "tessaly/error.h"

namespace tessaly::testing {
namespace {

using paradox::ValidityChecks;

std::unique_ptr<ValidityChecks> open_checks(const std::string& db) {
  auto l = layout_of(db);
  return ValidityChecks::open(*Env::default_env(), l, schema_of(l));
}

// Runs `fn` and returns the error it throws (failing the test when there is none).
template <typename Fn>
Error error_of(Fn fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return Error(ErrorCode::kInvalid, "none");
}

bool any_note(const std::vector<std::string>& notes, const std::string& part) {
  for (const auto& n : notes)
    if (n.find(part) != std::string::npos) return true;
  return false;
}

TEST(Validity, CorpusFilesParse) {
  auto logical = open_checks(corpus("paradoxdriver/fields/logical.db"));
  ASSERT_TRUE(logical);
  Row row{Value()};
  logical->apply_defaults(row);
  ASSERT_EQ(row[0].kind(), Value::Kind::kBool);
  EXPECT_TRUE(row[0].as_bool());
  EXPECT_EQ(error_of([&] { logical->check(Row{Value()}); }).place().field, "BOOL");

  auto ascii = open_checks(corpus("paradoxdriver/joins/paradox-ascii.db"));
  ASSERT_TRUE(ascii);
  Error e = error_of([&] { ascii->check(Row{Value::text("")}); });
  EXPECT_EQ(e.code(), ErrorCode::kConstraint);
  EXPECT_EQ(e.place().field, "A");
  EXPECT_NE(std::string(e.what()).find("required"), std::string::npos);
  ascii->check(Row{Value::text("x")});

  auto zip = open_checks(corpus("paradoxdriver/areas/ZIPCODES.DB"));
  ASSERT_TRUE(zip);
  EXPECT_TRUE(any_note(zip->notes(), "\"#####\""));
  EXPECT_TRUE(any_note(zip->notes(), "\"&&\""));
  zip->check(Row{Value(), Value(), Value()});  // pictures are not enforced

  auto c = open_checks(corpus("paradoxdriver/joins/C.DB"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(any_note(c->notes(), "referential integrity"));
  c->check(Row{Value::integer(1), Value::integer(2), Value()});

  auto multiple = open_checks(corpus("paradoxdriver/joins/multiple.db"));
  ASSERT_TRUE(multiple);
  EXPECT_TRUE(any_note(multiple->notes(), "[(*3{#}) ]*3{#}-*4{#}"));
  EXPECT_TRUE(any_note(multiple->notes(), "referential integrity"));

  EXPECT_EQ(open_checks(corpus("generated/keyed7.db")), nullptr);
}

// A .val for a table (Qty Long, Name A10, Price Number, Born Date) with a minimum, maximum
// and default on Qty, Name required and a minimum on Price, laid out as Paradox 5 writes them.
// With `lookup` > 0, Qty also has a lookup table stored in a record of that many bytes.
std::string sample_val(size_t lookup = 0) {
  std::string b(0x35, '\0');
  b[0] = 1;
  b[1] = 0x0b;
  b[2] = 3;
  auto entry = [&](int field, bool required, std::vector<std::string> values, bool min, bool max,
                   bool def) {
    std::string e(0x1c, '\0');
    e[0] = static_cast<char>(field);
    e[2] = required;
    if (field == 0 && lookup) {
      put_le32(e.data() + 4, 0x6b000004);
      std::string table = "LOOKUP.DB";
      table.resize(lookup, '\0');
      e += table;
    }
    if (min) put_le32(e.data() + 0x0c, 0x6b000001);
    if (max) put_le32(e.data() + 0x10, 0x6b000002);
    if (def) put_le32(e.data() + 0x14, 0x6b000003);
    for (const auto& v : values) e += v;
    b += e;
  };
  auto long_bytes = [](int32_t v) {
    uint32_t u = static_cast<uint32_t>(v) ^ 0x80000000u;
    return std::string{char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
  };
  auto double_bytes = [](double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    u ^= 0x8000000000000000ull;  // positive values: sign bit set
    std::string s;
    for (int i = 7; i >= 0; --i) s += char(u >> (i * 8));
    return s;
  };
  entry(0, false, {long_bytes(10), long_bytes(100), long_bytes(50)}, true, true, true);
  entry(1, true, {}, false, false, false);
  entry(2, false, {double_bytes(0.5)}, true, false, false);
  put_le32(b.data() + 9, static_cast<uint32_t>(b.size()));
  std::string footer = {4, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 4, 4, 1, 10, 6, 8, 2, 4};
  std::string name = "SAMPLE.DB";
  name.resize(79, '\0');
  footer += name;
  for (const char* n : {"Qty", "Name", "Price", "Born"}) footer += std::string(n) + '\0';
  return b + footer;
}

paradox::TableLayout sample_layout(const std::string& dir) {
  paradox::TableLayout l;
  l.path = dir + "/SAMPLE.DB";
  l.version = 50;
  struct F {
    const char* name;
    uint8_t type;
    uint16_t size;
  } fields[] = {{"Qty", 4, 4}, {"Name", 1, 10}, {"Price", 6, 8}, {"Born", 2, 4}};
  uint32_t off = 0;
  for (const auto& f : fields) {
    l.fields.push_back({f.name, f.type, f.size, 0, off});
    off += f.size;
  }
  l.record_size = static_cast<uint16_t>(off);
  static auto cp = CodePage::for_windows(1252);
  l.text_codepage = cp.get();
  return l;
}

void write_file(const std::string& path, const std::string& bytes) {
  auto f = Env::default_env()->open(path, OpenMode::kTruncate);
  f->write_at(0, bytes.data(), bytes.size());
}

TEST(Validity, MinimumMaximumDefaultAndRequiredAreEnforced) {
  TempDir dir;
  auto l = sample_layout(dir.path());
  std::string val = sample_val();
  write_file(dir.file("sample.val"), val);  // found without regard to letter case
  auto checks = ValidityChecks::open(*Env::default_env(), l, schema_of(l));
  ASSERT_TRUE(checks);
  Row row{Value(), Value::text("n"), Value::real(1), Value()};
  checks->apply_defaults(row);
  EXPECT_EQ(row[0].as_int(), 50);
  EXPECT_TRUE(row[3].is_null());  // no default
  checks->check(row);
  struct Case {
    Row row;
    const char* field;
    const char* message;
  } cases[] = {
      {{Value::integer(9), Value::text("n"), Value(), Value()}, "Qty", "below its minimum 10"},
      {{Value::integer(101), Value::text("n"), Value(), Value()}, "Qty", "above its maximum 100"},
      {{Value::integer(10), Value(), Value(), Value()}, "Name", "is required"},
      {{Value::integer(10), Value::text(""), Value(), Value()}, "Name", "is required"},
      {{Value::integer(10), Value::text("n"), Value::real(0.25), Value()}, "Price", "minimum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Error e = error_of([&] { checks->check(c.row); });
    EXPECT_EQ(e.code(), ErrorCode::kConstraint);
    EXPECT_EQ(e.place().field, c.field);
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  checks->check({Value::integer(100), Value::text("n"), Value::real(0.5), Value()});  // bounds
  EXPECT_EQ(slurp(dir.file("sample.val")), val);  // only ever read
}

TEST(Validity, LookupsAreRecognisedAndTheChecksAfterThemStillRead) {
  for (size_t lookup : {size_t{0x50}, size_t{0x1a}}) {
    SCOPED_TRACE(lookup);
    TempDir dir;
    auto l = sample_layout(dir.path());
    write_file(dir.file("SAMPLE.VAL"), sample_val(lookup));
    auto checks = ValidityChecks::open(*Env::default_env(), l, schema_of(l));
    ASSERT_TRUE(checks);
    EXPECT_TRUE(any_note(checks->notes(), "lookup table of field \"Qty\""));
    Error e = error_of([&] {
      checks->check({Value::integer(5), Value::text("n"), Value(), Value()});
    });
    EXPECT_EQ(e.place().field, "Qty");
  }
}

TEST(Validity, DamagedFilesGiveClearErrors) {
  TempDir dir;
  auto l = sample_layout(dir.path());
  std::string good = sample_val();
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut short", good.substr(0, 0x20)},
      {"footer outside",
       [&] {
         std::string b = good;
         put_le32(b.data() + 9, 0x7fffffff);
         return b;
       }()},
      {"too many checks",
       [&] {
         std::string b = good;
         b[2] = 9;
         return b;
       }()},
      {"names cut off", good.substr(0, good.size() - 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir.file("SAMPLE.VAL"), c.bytes);
    Error e = error_of([&] { ValidityChecks::open(*Env::default_env(), l, schema_of(l)); });
    EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
    EXPECT_NE(std::string(e.what()).find("SAMPLE.VAL"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tessaly::testing
