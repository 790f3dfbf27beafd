// The open dialog's code page choice: a table that does not name its code page is read in the
// page picked, one that names its own keeps it, and the pick stays with the table for the
// session (Refresh, opening it again).
#include <fstream>

#include "table_fixture.h"

namespace tessaly::testing {
namespace {

// A dBASE III table with one character field NAME and one record holding `name` as raw bytes;
// `language_driver` 0 leaves the code page unsaid.
void write_name_dbf(const std::string& path, uint8_t language_driver, const std::string& name) {
  constexpr uint8_t kWidth = 10;
  std::string header(32, '\0');
  header[0] = 0x03;
  header[1] = 124;  // last update 2024-01-01
  header[2] = 1;
  header[3] = 1;
  header[4] = 1;  // one record
  header[8] = 32 + 32 + 1;
  header[10] = 1 + kWidth;
  header[29] = static_cast<char>(language_driver);
  std::string field(32, '\0');
  field.replace(0, 4, "NAME");
  field[11] = 'C';
  field[16] = static_cast<char>(kWidth);
  std::string record = " " + name + std::string(kWidth - name.size(), ' ');
  std::ofstream out(path, std::ios::binary);
  out << header << field << '\r' << record << '\x1a';
}

const std::string kGroesseCp850 =
    "Gr\x94\xE1"
    "e";
const std::string kGroesseCp1252 =
    "Gr\xF6\xDF"
    "e";

TEST_F(TableWindowTest, CodePagePickedReadsUnmarkedTablesOnly) {
  struct Case {
    std::string file;
    uint8_t language_driver;
    std::string bytes;
    int picked;
    std::string shown;
  };
  const Case cases[] = {
      {"unmarked_850.dbf", 0, kGroesseCp850, 850, "Größe"},
      // The default reading of an unmarked dBASE table is cp1252.
      {"unmarked_default.dbf", 0, kGroesseCp850, 0, "Gr\u201D\u00E1e"},
      // Marked cp1252 (language driver 0x57): the pick does not override the table's own page.
      {"marked_1252.dbf", 0x57, kGroesseCp1252, 850, "Größe"},
  };
  mainwindow::TfrmMainForm& w = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_name_dbf(home + "/" + c.file, c.language_driver, c.bytes);
    dialogs.codepage_answers = {c.picked};
    open(home + "/" + c.file);
    EXPECT_TRUE(dialogs.messages.empty());
    ASSERT_TRUE(w.Table1->Active());
    EXPECT_EQ(w.Table1->CodePage, c.picked);
    EXPECT_EQ(cell(0, 0), c.shown);
  }
}

TEST_F(TableWindowTest, CodePagePickStaysWithTheTableForTheSession) {
  write_name_dbf(home + "/kept.dbf", 0, kGroesseCp850);
  write_name_dbf(home + "/other.dbf", 0, kGroesseCp850);
  mainwindow::TfrmMainForm& w = start();
  dialogs.codepage_answers = {850};
  open(home + "/kept.dbf");
  ASSERT_EQ(cell(0, 0), "Größe");

  w.Table1->Refresh();
  EXPECT_EQ(cell(0, 0), "Größe");

  // Another table opened as it says is read in the default page; the first, opened again the
  // same way, in the page picked for it.
  dialogs.codepage_answers = {0};
  open(home + "/other.dbf");
  EXPECT_EQ(cell(0, 0), "Gr\u201D\u00E1e");
  dialogs.codepage_answers = {0};
  open(home + "/kept.dbf");
  EXPECT_EQ(cell(0, 0), "Größe");
  EXPECT_TRUE(dialogs.messages.empty());
}

}  // namespace
}  // namespace tessaly::testing
