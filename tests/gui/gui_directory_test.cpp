// The connection to the database directory: connecting at show, the two directory commands of
// the File menu, and what a failed connection leaves behind.
#include <unistd.h>

#include <QPushButton>
#include <QTabWidget>
#include <filesystem>

#include "sample_tables.h"
#include "window_fixture.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;

class DirectoryTest : public WindowTest {
 protected:
  std::string stored_dir(const std::string& d) { return "[Data]\r\nDatabaseDir=" + d + "\r\n"; }
  // Runs a statement on "SQL 1" so there is an open query for a reconnection to close.
  void open_query() {
    window->Memo1->setPlainText("SELECT * FROM \"people.db\"");
    window->PageControl1->setCurrentIndex(1);
    window->btnSQLexec1->click();
    ASSERT_TRUE(window->Query1->Active());
  }
};

TEST_F(DirectoryTest, ShowConnectsToTheStoredDirectory) {
  fs::create_directory(home + "/tables");
  std::ofstream(dir.file("engine.ini")) << "[INIT]\nDEFAULT DRIVER=dbase\n";
  write_ini(stored_dir(home + "/tables/"));
  mainwindow::TfrmMainForm& w = start();
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_TRUE(w.Database1->Connected());
  EXPECT_EQ(w.Database1->Params,
            (std::vector<std::string>{"PATH=" + home + "/tables", "DEFAULT DRIVER=dbase"}));
  EXPECT_EQ(w.Database1->DriverName, "STANDARD");
  EXPECT_EQ(w.lblDefaultDriver->text().toStdString(), "dbase");
  EXPECT_EQ(w.StatusBar1->SimpleText(), "[" + home + "/tables]");
  EXPECT_EQ(w.OpenDialog1->InitialDir, home + "/tables");
  EXPECT_EQ(w.OpenDialog1->FileName, home + "/tables/");
  EXPECT_EQ(w.OpenDialog1->FilterIndex, 2);
}

TEST_F(DirectoryTest, AFailedConnectionEmptiesLabelAndStatusBar) {
  std::ofstream(dir.file("engine.ini")) << "[INIT]\n";  // no DEFAULT DRIVER: the empty text
  write_ini(stored_dir(home + "/missing"));
  mainwindow::TfrmMainForm& w = create();
  const std::string initial_dir = w.OpenDialog1->InitialDir;
  w.show();
  EXPECT_FALSE(w.Database1->Connected());
  EXPECT_EQ(w.Database1->Params,
            (std::vector<std::string>{"PATH=" + home + "/missing", "DEFAULT DRIVER="}));
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kError);
  EXPECT_EQ(dialogs.messages[0].caption, "Error");
  EXPECT_EQ(dialogs.messages[0].text,
            "The database directory does not exist: " + home + "/missing");
  EXPECT_EQ(w.lblDefaultDriver->text().toStdString(), "");
  EXPECT_EQ(w.StatusBar1->SimpleText(), "");
  // The dialog keeps its initial directory; the alignment after the connection still runs.
  EXPECT_EQ(w.OpenDialog1->InitialDir, initial_dir);
  EXPECT_EQ(w.OpenDialog1->FileName, home + "/missing/");
  EXPECT_EQ(w.OpenDialog1->FilterIndex, 1);
  // The directory that failed is what gets stored.
  w.close();
  EXPECT_NE(ini().find("DatabaseDir=" + home + "/missing\r\n"), std::string::npos);
}

TEST_F(DirectoryTest, AnUnreadableDirectoryIsRefusedByName) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::create_directory(home + "/locked");
  fs::permissions(home + "/locked", fs::perms::none);
  write_ini(stored_dir(home + "/locked"));
  start();
  fs::permissions(home + "/locked", fs::perms::owner_all);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].text.rfind("The database directory cannot be read: ", 0), 0u);
  EXPECT_NE(dialogs.messages[0].text.find(home + "/locked"), std::string::npos);
}

TEST_F(DirectoryTest, ChangeDirectory) {
  struct Case {
    std::string entered;   // nullopt-like: "<cancel>"
    std::string expected;  // DatabaseDir afterwards
    std::string warning;   // the last line of the warning, or empty when none
  };
  const std::string start_dir = home;
  const Case cases[] = {
      {home + "/made/", home + "/made", ""},  // one level is created
      {home + "/made", home + "/made", ""},   // an existing one: reconnects
      {home, home, ""},                       // unchanged: reconnects all the same
      {home + "/no/such/child", start_dir, "[" + home + "/no/such/child]"},  // missing parent
      {"", start_dir, "[]"},
      {"/", "/", ""},  // the root stays the root
      {"<cancel>", start_dir, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entered);
    make_people(dir.path(), "db");
    start();
    open_query();
    dialogs.messages.clear();
    dialogs.input_answers = {c.entered == "<cancel>" ? std::nullopt
                                                     : std::optional<std::string>(c.entered)};
    window->mnuWorkDirChangeClick();
    EXPECT_EQ(state.DatabaseDir, c.expected);
    if (!c.warning.empty()) {
      ASSERT_EQ(dialogs.messages.size(), 1u);
      EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kWarning);
      EXPECT_EQ(dialogs.messages[0].caption, "Warning");
      EXPECT_EQ(dialogs.messages[0].text, "Could note create directory:\r\n" + c.warning);
    } else {
      EXPECT_TRUE(dialogs.messages.empty());
    }
    // Only an accepted, existing directory reconnects, which closes the query.
    const bool reconnected = c.warning.empty() && c.entered != "<cancel>";
    EXPECT_EQ(window->Query1->Active(), !reconnected);
    if (reconnected) {
      EXPECT_TRUE(fs::is_directory(c.expected));
      EXPECT_EQ(window->StatusBar1->SimpleText(), "[" + c.expected + "]");
      EXPECT_EQ(window->OpenDialog1->InitialDir, c.expected);
    }
    EXPECT_FALSE(fs::exists(home + "/no"));
    fs::remove(dir.file("people.db"));
    window->close();
    window.reset();
    std::ofstream(state.IniFilePath, std::ios::trunc);  // every case starts in the home directory
  }
}

TEST_F(DirectoryTest, ARelativeNameIsTakenFromTheCurrentDirectory) {
  start();
  const fs::path before = fs::current_path();
  fs::current_path(home);
  dialogs.input_answers = {std::string("rel")};
  window->mnuWorkDirChangeClick();
  fs::current_path(before);
  EXPECT_TRUE(fs::is_directory(home + "/rel"));
  EXPECT_EQ(state.DatabaseDir, "rel");
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(DirectoryTest, HomeDirectoryCommand) {
  fs::create_directory(home + "/elsewhere");
  make_people(home, "db");
  write_ini(stored_dir(home + "/elsewhere"));
  mainwindow::TfrmMainForm& w = start();
  w.mnuDatabaseHomeClick();
  EXPECT_EQ(state.DatabaseDir, home);
  EXPECT_EQ(w.StatusBar1->SimpleText(), "[" + home + "]");
  EXPECT_EQ(w.OpenDialog1->FileName, home + "/");
  EXPECT_EQ(w.OpenDialog1->InitialDir, home);
  EXPECT_EQ(w.Database1->Params[0], "PATH=" + home);

  // Already at home: nothing happens, so the open query stays open.
  open_query();
  w.OpenDialog1->FileName = "kept.db";
  w.mnuDatabaseHomeClick();
  EXPECT_TRUE(w.Query1->Active());
  EXPECT_EQ(w.OpenDialog1->FileName, "kept.db");
  EXPECT_TRUE(dialogs.messages.empty());
}

}  // namespace
}  // namespace tessaly::testing
