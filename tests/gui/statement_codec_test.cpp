// Statements kept as one-line settings values: what is stored for an editor's text, and what
// comes back.
#include "settings/statement_codec.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "settings/profile_file.h"

using namespace tessaly::settings;

namespace {

TEST(StatementCodec, EncodesLineBreaksAndTrims) {
  struct Case {
    const char* editor;
    const char* stored;
  } cases[] = {
      {"SELECT *\nFROM orders", "SELECT *<CR>FROM orders"},
      {"SELECT *\r\nFROM orders", "SELECT *<CR>FROM orders"},
      {"a\rb", "a<CR>b"},
      {"a\n\r\nb\r", "a<CR><CR>b"},
      {"\n\n  \tSELECT 1\n\nFROM t \n\n", "SELECT 1<CR><CR>FROM t"},
      {" \x01\x1f ", ""},
      {"", ""},
      {"x <cr> y", "x <cr> y"},
      {"na\xC3\xAFve", "na\xC3\xAFve"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_statement(c.editor), c.stored) << c.editor;
}

TEST(StatementCodec, DecodesTheMarkerInAnyLetterCase) {
  struct Case {
    const char* stored;
    const char* editor;
  } cases[] = {
      {"SELECT *<CR>FROM orders", "SELECT *\nFROM orders"},
      {"a<cr>b<Cr>c<cR>d", "a\nb\nc\nd"},
      {"<<CR>>", "<\n>"},
      {"<CR><CR>", "\n\n"},
      {"<C R> <CR", "<C R> <CR"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_statement(c.stored), c.editor) << c.stored;
}

TEST(StatementCodec, TrimDropsControlCharactersOnly) {
  EXPECT_EQ(trim_controls("\x01 a b\t\x7f\n"), "a b\t\x7f");
  EXPECT_EQ(trim_controls("  "), "");
}

// The whole route of one statement: encoded, written, read back through the 2047 cut, decoded.
TEST(StatementCodec, LongStatementComesBackCut) {
  tessaly::testing::TempDir dir;
  std::string line(99, 'x');  // 99 characters + "<CR>" = 103 stored characters per line
  std::string editor;
  for (int i = 0; i < 30; ++i) editor += line + "\n";
  std::string stored = encode_statement(editor);
  ASSERT_EQ(stored.size(), 30u * 103 - 4);

  ProfileFile p = ProfileFile::load(dir.file("t.ini"));
  p.write("SQL", "SQLstatement1", stored);
  p.save();
  std::string back = ProfileFile::load(dir.file("t.ini")).read("SQL", "SQLstatement1").value();
  EXPECT_EQ(back, stored.substr(0, 2047));
  // 2047 = 19 whole lines of 103, then 90 characters of the twentieth.
  std::string want;
  for (int i = 0; i < 19; ++i) want += line + "\n";
  want += std::string(90, 'x');
  EXPECT_EQ(decode_statement(back), want);
}

}  // namespace
