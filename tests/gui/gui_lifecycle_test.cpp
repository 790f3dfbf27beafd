// Start-up, show and close of the main window: what each stage has done, the module state, and
// the settings file written, read and stored along the way.
#include <QTabWidget>
#include <QTest>
#include <filesystem>

#include "app/paths.h"
#include "window_fixture.h"

namespace fs = std::filesystem;

namespace tessaly::testing {
namespace {

// The settings file without the window's layout section, which the close adds at its end.
std::string without_layout(const std::string& file) {
  const size_t at = file.find("[Window]\r\nGeometry=");
  EXPECT_NE(at, std::string::npos) << file;
  if (at == std::string::npos) return file;
  // The blank line that sets the new section apart goes with it.
  return file.substr(0, at >= 4 && file.compare(at - 4, 4, "\r\n\r\n") == 0 ? at - 2 : at);
}

const char* kDefaultFile =
    ";***********************************************\r\n"
    ";* Initialization (INI-)file for tessaly\r\n"
    ";***********************************************\r\n"
    "[Data]\r\n"
    "\r\n"
    "[SQLhelp]\r\n"
    "WebLocation = http://localhost/localsql\r\n"
    "\r\n"
    "[SQL]\r\n"
    "\r\n"
    ";\r\n";

TEST(ModuleState, InitializeAndFinalize) {
  struct Case {
    const char* exe;
    const char* ini;
  } cases[] = {
      {"/opt/apps/tessaly", "/opt/apps/tessaly.ini"},
      {"/opt/apps/viewer.exe", "/opt/apps/viewer.ini"},
      {"/opt/apps.d/tessaly", "/opt/apps.d/tessaly.ini"},
      {"/tessaly", "/tessaly.ini"},
  };
  for (const Case& c : cases) {
    app::ModuleState s;
    s.initialize(c.exe);
    EXPECT_EQ(s.IniFilePath, c.ini);
    EXPECT_EQ(s.LineBreak, "\r\n");
    EXPECT_EQ(s.BuildDate, std::chrono::year(2025) / 11 / 8);
    s.DatabaseDir = "/x";
    s.SqlText = "SELECT 1";
    s.finalize();
    EXPECT_EQ(s.IniFilePath, "");
    EXPECT_EQ(s.DatabaseDir, "");
    EXPECT_EQ(s.SqlText, "");
    EXPECT_EQ(s.LineBreak, "");
  }
}

TEST(Paths, HomeDirectoryAndNormalising) {
  EXPECT_EQ(app::home_directory("/opt/apps/tessaly"), "/opt/apps");
  EXPECT_EQ(app::home_directory("/tessaly"), "/");  // the root keeps its delimiter
  EXPECT_EQ(app::normalise_directory("/"), "/");    // and normalising never empties it
  EXPECT_EQ(app::normalise_directory("/data/"), "/data");
  EXPECT_EQ(app::normalise_directory("/data//"), "/data/");
  EXPECT_EQ(app::normalise_directory("/data"), "/data");
  EXPECT_EQ(app::normalise_directory(""), "");
}

TEST_F(WindowTest, CreateWritesTheDefaultFileAndShowReadsIt) {
  mainwindow::TfrmMainForm& w = create();
  // FormCreate has run, FormShow has not.
  EXPECT_EQ(w.windowTitle().toStdString(), "Norvane 7 Paradox App");
  EXPECT_EQ(w.OpenDialog1->Title, "Open Data Table");
  EXPECT_EQ(w.OpenDialog1->InitialDir, home);
  EXPECT_EQ(ini(), kDefaultFile);
  EXPECT_EQ(state.DatabaseDir, "");
  EXPECT_EQ(w.StatusBar1->SimpleText(), "");
  EXPECT_EQ(w.lblDefaultDriver->text().toStdString(), "lblDefaultDriver");

  w.PageControl1->setCurrentIndex(2);
  w.show();
  EXPECT_EQ(state.DatabaseDir, home);
  EXPECT_EQ(state.WebLocation, "http://localhost/localsql");
  EXPECT_EQ(w.PageControl1->currentIndex(), 0);
  EXPECT_EQ(w.StatusBar1->SimpleText(), "[" + home + "]");
  EXPECT_EQ(state.DefaultDriver, "PARADOX");  // no engine configuration
  EXPECT_EQ(w.OpenDialog1->FileName, home + "/");
  EXPECT_EQ(w.OpenDialog1->FilterIndex, 1);

  // After the first close the directory key is present; the rest of the file is kept.
  w.close();
  EXPECT_EQ(without_layout(ini()),
            ";***********************************************\r\n"
            ";* Initialization (INI-)file for tessaly\r\n"
            ";***********************************************\r\n"
            "[Data]\r\n"
            "DatabaseDir=" +
                home +
                "\r\n"
                "\r\n"
                "[SQLhelp]\r\n"
                "WebLocation = http://localhost/localsql\r\n"
                "\r\n"
                "[SQL]\r\n"
                "SQLstatement1=\r\n"
                "SQLstatement2=\r\n"
                "SQLstatement3=\r\n"
                "\r\n"
                ";\r\n");
}

TEST_F(WindowTest, AnExistingFileIsNotReplacedAtCreate) {
  fs::create_directory(home + "/tables");
  const std::string file = "[Data]\r\nDatabaseDir=" + home + "/tables/\r\n";
  write_ini(file);
  mainwindow::TfrmMainForm& w = start();
  EXPECT_EQ(ini(), file);
  EXPECT_EQ(state.DatabaseDir, home + "/tables");
  EXPECT_EQ(state.WebLocation, "");
  EXPECT_EQ(w.StatusBar1->SimpleText(), "[" + home + "/tables]");
}

TEST_F(WindowTest, ShowFollowsTheEngineConfiguration) {
  std::ofstream(dir.file("engine.ini")) << "[INIT]\nDEFAULT DRIVER=dbase\n";
  start();
  EXPECT_EQ(state.DefaultDriver, "dbase");
  EXPECT_EQ(window->OpenDialog1->FilterIndex, 2);
}

TEST_F(WindowTest, AFailedReadPassLeavesTheWindowAsItWas) {
  fs::create_directory(state.IniFilePath);  // exists, so no default file; cannot be read
  mainwindow::TfrmMainForm& w = create();
  w.Memo1->setPlainText("typed before");
  w.PageControl1->setCurrentIndex(3);
  state.DefaultDriver = "DBASE";
  w.show();
  EXPECT_EQ(text(w.Memo1), "typed before");
  EXPECT_EQ(w.PageControl1->currentIndex(), 3);
  EXPECT_EQ(w.StatusBar1->SimpleText(), "");
  EXPECT_EQ(w.lblDefaultDriver->text().toStdString(), "lblDefaultDriver");
  EXPECT_EQ(state.DefaultDriver, "DBASE");
  EXPECT_EQ(state.DatabaseDir, "");
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(WindowTest, ShowingAgainReadsTheFileAgain) {
  mainwindow::TfrmMainForm& w = start();
  w.hide();
  write_ini("[SQL]\r\nSQLstatement2=SELECT 2\r\n");
  w.show();
  EXPECT_EQ(text(w.Memo2), "SELECT 2");
}

TEST_F(WindowTest, ExitAndTheCloseBoxBothStoreTheSettings) {
  mainwindow::TfrmMainForm& w = start();
  w.Memo1->setPlainText("SELECT 1");
  w.mnuExit->trigger();
  EXPECT_FALSE(w.isVisible());
  EXPECT_NE(ini().find("SQLstatement1=SELECT 1\r\n"), std::string::npos);

  mainwindow::TfrmMainForm& again = restart();
  EXPECT_EQ(text(again.Memo1), "SELECT 1");
  again.Memo1->setPlainText("SELECT 2");
  // The close box: the window system asks the window to close.
  QCloseEvent close;
  QApplication::sendEvent(&again, &close);
  EXPECT_TRUE(close.isAccepted());
  EXPECT_NE(ini().find("SQLstatement1=SELECT 2\r\n"), std::string::npos);
}

TEST_F(WindowTest, StatementsSurviveARestart) {
  mainwindow::TfrmMainForm& w = start();
  std::string long_text(3000, 'x');
  w.Memo1->setPlainText("SELECT *\nFROM orders");
  w.Memo2->setPlainText("  \n\nSELECT 1\n\n\nFROM t  \n\n");
  w.Memo3->setPlainText("a <cr> b <Cr> c\n" + QString::fromStdString(long_text));
  w.close();
  EXPECT_NE(ini().find("SQLstatement1=SELECT *<CR>FROM orders\r\n"), std::string::npos);

  mainwindow::TfrmMainForm& again = restart();
  EXPECT_EQ(text(again.Memo1), "SELECT *\nFROM orders");
  EXPECT_EQ(text(again.Memo2), "SELECT 1\n\n\nFROM t");  // outer blank lines are lost
  // "<CR>" typed in any case comes back as a line break; the stored value is cut at 2047.
  // Stored: "a <cr> b <Cr> c<CR>" (19 characters) and then the x's up to 2047 in all.
  EXPECT_EQ(text(again.Memo3), "a \n b \n c\n" + long_text.substr(0, 2047 - 19));
}

TEST_F(WindowTest, EditorTextNeverAddsLinesToTheFile) {
  mainwindow::TfrmMainForm& w = start();
  w.Memo1->setPlainText("SELECT 1\r\n[Data]\rDatabaseDir=/evil\r\nx");
  w.close();
  std::string file = without_layout(ini());
  EXPECT_NE(file.find("SQLstatement1=SELECT 1<CR>[Data]<CR>DatabaseDir=/evil<CR>x\r\n"),
            std::string::npos);
  size_t lines = 0;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\r' || file[i] == '\n') {
      EXPECT_TRUE(file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') << i;
      ++lines;
      ++i;
    }
  }
  EXPECT_EQ(lines, 15u);
  restart();
  EXPECT_EQ(state.DatabaseDir, home);
}

TEST_F(WindowTest, CommentsAndUnknownKeysAreKept) {
  const std::string before =
      "; hand-written\r\n"
      "[data]\r\n"
      "databasedir = /srv/old \r\n"
      "Colour=blue\r\n"
      "[SQL]\r\n"
      "; a note\r\n"
      "sqlstatement2=old two\r\n"
      "[Other]\r\n"
      "Kept=yes\r\n";
  write_ini(before);
  mainwindow::TfrmMainForm& w = start();
  EXPECT_EQ(text(w.Memo2), "old two");
  w.Memo2->setPlainText("new two");
  w.close();
  EXPECT_EQ(without_layout(ini()),
            "; hand-written\r\n"
            "[data]\r\n"
            "databasedir=/srv/old\r\n"
            "Colour=blue\r\n"
            "[SQL]\r\n"
            "; a note\r\n"
            "sqlstatement2=new two\r\n"
            "SQLstatement1=\r\n"
            "SQLstatement3=\r\n"
            "[Other]\r\n"
            "Kept=yes\r\n");
}

TEST_F(WindowTest, WithoutAWritableLocationNothingIsStored) {
  // The executable's folder does not exist: no default file, no stored settings, and every
  // start uses the home directory and empty editors.
  state.initialize(home + "/gone/tessaly");
  mainwindow::TfrmMainForm& w = start();
  EXPECT_FALSE(fs::exists(state.IniFilePath));
  EXPECT_EQ(state.DatabaseDir, home + "/gone");
  w.Memo1->setPlainText("SELECT 1");
  w.close();
  EXPECT_FALSE(fs::exists(state.IniFilePath));
  // The only message is the failed connection to the missing folder.
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kError);
  EXPECT_NE(dialogs.messages[0].text.find(home + "/gone"), std::string::npos);
}

TEST_F(WindowTest, AFailedWriteLeavesTheOldFile) {
  start();
  const std::string old = ini();
  fs::create_directory(state.IniFilePath + ".tmp");  // the new file cannot be written beside
  window->Memo1->setPlainText("SELECT 1");
  window->close();
  EXPECT_EQ(ini(), old);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowTest, AReadOnlyFolderKeepsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::create_directory(dir.file("ro"));
  fs::permissions(dir.file("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  state.initialize(dir.file("ro") + "/tessaly");
  mainwindow::TfrmMainForm& w = start();
  w.Memo1->setPlainText("SELECT 1");
  w.close();
  EXPECT_FALSE(fs::exists(state.IniFilePath));
  fs::permissions(dir.file("ro"), fs::perms::owner_all);
}

}  // namespace
}  // namespace tessaly::testing
