// "Open Table ..." and "Close Table": the driver a file calls for, reconnecting when directory or
// driver differ, the status bar and menu states, a cancelled dialog and a failing open, and a
// large table opening with only a few pages read.
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <filesystem>
#include <fstream>

#include "sample_tables.h"
#include "table_fixture.h"

namespace tessaly::testing {
namespace {

// The cases share one window on purpose: whether an open reconnects depends on the driver and
// directory left by the case before, so reordering the rows changes the expected values.
TEST_F(TableWindowTest, TheChosenFileDecidesDriverAndDirectory) {
  make_people(home, "db");
  make_people(home, "dbf");
  // The upper-case extension must still select DBASE, so the match on the extension cannot depend
  // on case.
  std::filesystem::rename(home + "/people.dbf", home + "/ORDERS.DBF");
  std::filesystem::create_directory(home + "/sub");
  make_people(home + "/sub", "db");
  // A real Paradox table under another extension, so the open at the end has valid content to
  // read.
  std::filesystem::copy_file(home + "/people.db", home + "/people.tab");

  struct Case {
    std::string file;
    std::string driver;  // DefaultDriver afterwards
    std::string dir;     // DatabaseDir afterwards
    // True when the driver or the directory differs from the previous case. ORDERS.DBF changes
    // just the driver, the first sub/people.db just the directory, and the second sub/people.db
    // neither, so the last row expects false.
    bool reconnects;
    int filter_index;  // the dialog's, once aligned with the driver
  };
  // One window goes through them in order, each starting where the one before left off.
  const Case cases[] = {
      {home + "/people.db", "PARADOX", home, false, 1},
      {home + "/ORDERS.DBF", "DBASE", home, true, 2},
      {home + "/people.db", "PARADOX", home, true, 1},
      {home + "/sub/people.db", "PARADOX", home + "/sub", true, 1},
      {home + "/sub/people.db", "PARADOX", home + "/sub", false, 1},
  };
  mainwindow::TfrmMainForm& w = start();
  // The first case expects no reconnection, which holds only if the window already starts on the
  // Paradox driver.
  ASSERT_EQ(state.DefaultDriver, "PARADOX");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    w.lblDefaultDriver->setText("untouched");  // only a reconnection sets it
    open(c.file);
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(state.DefaultDriver, c.driver);
    EXPECT_EQ(state.DatabaseDir, c.dir);
    // Where no reconnection is expected the marker text has to survive; otherwise the label must
    // carry the driver's name.
    EXPECT_EQ(w.lblDefaultDriver->text().toStdString(), c.reconnects ? c.driver : "untouched");
    EXPECT_EQ(w.OpenDialog1->FilterIndex, c.filter_index);
    EXPECT_TRUE(w.Table1->Active());
    EXPECT_EQ(w.StatusBar1->SimpleText(), "[" + c.dir + "]: " + path::filename(c.file));
    EXPECT_EQ(model().rowCount(), 3);
  }

  // Any other extension is a Paradox table's.
  open(home + "/people.tab");
  EXPECT_EQ(state.DefaultDriver, "PARADOX");
}

// A query is run first so that the grid starts on Query1, which makes the switch of the data
// source to Table1 visible.
TEST_F(TableWindowTest, OpenAndCloseSetStatusMenuTabAndDataSource) {
  make_people(home, "db");
  mainwindow::TfrmMainForm& w = start();
  w.Memo1->setPlainText("SELECT * FROM \"people.db\"");
  w.PageControl1->setCurrentIndex(1);
  w.btnSQLexec1->click();
  ASSERT_EQ(w.DataSource1->DataSet(), w.Query1);
  // Neither the query's page nor the table's page, so index 0 after the open can come only from
  // the open itself.
  w.PageControl1->setCurrentIndex(2);

  open(home + "/people.db");
  EXPECT_EQ(w.StatusBar1->SimpleText(), location() + ": people.db");
  EXPECT_TRUE(w.mnuTableClose->isEnabled());
  EXPECT_EQ(w.PageControl1->currentIndex(), 0);
  EXPECT_EQ(w.DataSource1->DataSet(), w.Table1);
  ASSERT_EQ(model().columnCount(), 4);
  EXPECT_EQ(cell(0, 1), "Ann");
  EXPECT_EQ(cell(1, 2), "3.00");
  EXPECT_EQ(cell(2, 3), "");
  EXPECT_EQ(w.DBGrid1->currentIndex().row(), 0);
  // On the first row: no moves back, no post or cancel.
  for (int b = 0; b < data::TDBNavigator::kButtonCount; ++b) {
    using B = data::TDBNavigator;
    // The buttons outside this set must be enabled. Next and Last are among them because the
    // cursor is on row 0 of three.
    bool off = b == B::kPost || b == B::kCancel || b == B::kFirst || b == B::kPrior;
    EXPECT_EQ(w.DBNavigator1->button(B::Button(b))->isEnabled(), !off) << b;
  }

  w.mnuTableClose->trigger();
  EXPECT_FALSE(w.Table1->Active());
  EXPECT_EQ(w.StatusBar1->SimpleText(), location());
  EXPECT_FALSE(w.mnuTableClose->isEnabled());
  // The grid has to drop its rows with the table, or it would go on showing records of a closed
  // file.
  EXPECT_EQ(model().rowCount(), 0);
  EXPECT_FALSE(w.DBNavigator1->button(data::TDBNavigator::kFirst)->isEnabled());
}

TEST_F(TableWindowTest, ASecondTableClosesTheFirst) {
  make_people(home, "db");
  make_big(home, 5);
  // The name has .db in the middle and .dbf at the end: the last extension has to decide, giving
  // dBASE and with it a change of driver.
  std::filesystem::rename(home + "/big.dbf", home + "/big.db.dbf");
  mainwindow::TfrmMainForm& w = start();
  open(home + "/people.db");
  // Attached after the first open, so the counts below cover just the closes caused by later
  // opens.
  QSignalSpy closed(w.Table1, &data::TDataSet::afterClose);
  std::vector<bool> close_enabled_at_close;
  // The menu item is sampled inside the signal because the new table enables it again before open
  // returns, and a check afterwards could not see the disabled state in between.
  QObject::connect(w.Table1, &data::TDataSet::afterClose,
                   [&] { close_enabled_at_close.push_back(w.mnuTableClose->isEnabled()); });

  open(home + "/people.db");
  // Opening the file that is already open is a full close and reopen, not a no-op.
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(close_enabled_at_close, std::vector<bool>{false});
  EXPECT_TRUE(w.mnuTableClose->isEnabled());
  EXPECT_TRUE(w.Table1->Active());

  // Another driver: the connection closing takes the table with it, once.
  open(home + "/big.db.dbf");
  // The count goes from 1 to 2. If the open closed the table again after the connection had done
  // so, it would be 3.
  EXPECT_EQ(closed.count(), 2);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(w.Table1->TableName, "big.db.dbf");
  EXPECT_EQ(model().rowCount(), 5);
}

TEST_F(TableWindowTest, TheDialogStartsInItsDirectoryWithTheLastNamePreselected) {
  make_people(home, "db");
  mainwindow::TfrmMainForm& w = start();
  open(std::nullopt);
  ASSERT_EQ(dialogs.file_dialogs.size(), 1u);
  EXPECT_EQ(dialogs.file_dialogs[0].FileName, "");  // the alignment leaves no name
  EXPECT_EQ(dialogs.file_dialogs[0].InitialDir, home);
  EXPECT_EQ(dialogs.file_dialogs[0].Title, "Open Data Table");

  open(home + "/people.db");
  open(std::nullopt);
  // The bare name is kept without its directory, which the dialog carries separately in
  // InitialDir.
  EXPECT_EQ(dialogs.file_dialogs.back().FileName, "people.db");
  // Cancelling changed nothing.
  EXPECT_TRUE(w.Table1->Active());
  EXPECT_EQ(w.StatusBar1->SimpleText(), location() + ": people.db");
}

TEST_F(TableWindowTest, ACancelledDialogChangesNothing) {
  make_people(home, "db");
  mainwindow::TfrmMainForm& w = start();
  // A successful open moves to page 0, so starting on page 3 shows that a cancelled one leaves the
  // page alone.
  w.PageControl1->setCurrentIndex(3);
  open(std::nullopt);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_FALSE(w.Table1->Active());
  EXPECT_EQ(w.PageControl1->currentIndex(), 3);
  EXPECT_EQ(w.StatusBar1->SimpleText(), location());
  EXPECT_FALSE(w.mnuTableClose->isEnabled());
}

TEST_F(TableWindowTest, AFailingOpenGoesToTheDefaultReportAndChangesNothingElse) {
  make_people(home, "db");
  std::ofstream(home + "/damaged.db", std::ios::binary) << std::string(100, '\x07');
  struct Case {
    std::string file;
    std::string mentions;  // in the engine's message
  };
  // One file exists but holds no valid table, the other does not exist; both failures must end in
  // the same state.
  const Case cases[] = {
      {home + "/damaged.db", "damaged.db"},
      {home + "/missing.db", "missing.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    dialogs.messages.clear();
    // A new window for each case keeps the status bar, menu and page left by one failure from
    // hiding a fault in the next.
    mainwindow::TfrmMainForm& w = restart();
    w.PageControl1->setCurrentIndex(2);
    open(c.file);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kError);
    EXPECT_EQ(dialogs.messages[0].caption, app::kApplicationTitle);
    // The expected text comes from opening the same file directly through the engine, so the test
    // follows the engine's wording instead of fixing it.
    std::string engine_message;
    try {
      open_table(c.file);
    } catch (const Error& e) {
      engine_message = e.what();
    }
    EXPECT_EQ(dialogs.messages[0].text, app::error_report_text(engine_message));
    // Also guards the comparison above: had the direct open not thrown, engine_message would be
    // empty, and a report without the file name fails here.
    EXPECT_NE(dialogs.messages[0].text.find(c.mentions), std::string::npos);
    EXPECT_FALSE(w.Table1->Active());
    EXPECT_FALSE(w.mnuTableClose->isEnabled());
    EXPECT_EQ(w.StatusBar1->SimpleText(), location());
    EXPECT_EQ(w.PageControl1->currentIndex(), 2);
  }
}

TEST_F(TableWindowTest, AFailedConnectionStillTriesTheOpen) {
  make_people(home, "db");
  mainwindow::TfrmMainForm& w = start();
  // The chosen file's directory is gone by the time the connection is made.
  open(home + "/nowhere/people.db");
  // One message from the connection and one from the table open that is still attempted after it;
  // the captions tell them apart and fix their order.
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(dialogs.messages[0].caption, "Error");  // the connection's own report
  EXPECT_EQ(dialogs.messages[1].caption, app::kApplicationTitle);
  // The new directory stays in the state although connecting to it failed; nothing rolls it back.
  EXPECT_EQ(state.DatabaseDir, home + "/nowhere");
  EXPECT_FALSE(w.Table1->Active());
  EXPECT_EQ(w.StatusBar1->SimpleText(), "");  // emptied by the failed connection
}

TEST_F(TableWindowTest, AnEncryptedTableAsksForItsPassword) {
  dir.copy_in(std::string(TESSALY_CORPUS_DIR) + "/paradox/generated/crypt7.db");
  mainwindow::TfrmMainForm& w = start();
  // Queued before the open, since the password is asked for while the open is still running.
  dialogs.input_answers = {std::string("Secret7")};
  open(home + "/crypt7.db");
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_TRUE(w.Table1->Active());
  EXPECT_EQ(model().rowCount(), 400);
}

TEST_F(TableWindowTest, ALargeTableOpensWithOnlyAFewPagesRead) {
  const int total = 200000;
  make_big(home, total);
  mainwindow::TfrmMainForm& w = start();
  // A fixed size limits how many rows the grid shows, and so how many pages it asks for.
  w.resize(600, 400);
  open(home + "/big.dbf");
  QCoreApplication::processEvents();  // the grid lays itself out and reads what it shows
  ASSERT_EQ(model().rowCount(), total);
  // The lower bound keeps the upper one from passing trivially with nothing read.
  EXPECT_GT(w.Table1->CachedRows(), 0u);
  EXPECT_LE(w.Table1->CachedRows(), data::TTable::kCachedPages * data::TTable::kPageRows);

  w.DBNavigator1->button(data::TDBNavigator::kLast)->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(w.Table1->RecNo(), total - 1);
  EXPECT_EQ(w.DBGrid1->currentIndex().row(), total - 1);
  EXPECT_EQ(cell(total - 1, 0), std::to_string(total));
  // IDs run one ahead of row numbers: row 100000 holds ID 100001. Reading the end, the middle and
  // then the start takes the cache across distant pages before its limit is checked again.
  EXPECT_EQ(cell(total / 2, 0), std::to_string(total / 2 + 1));
  EXPECT_EQ(cell(0, 0), "1");
  EXPECT_LE(w.Table1->CachedRows(), data::TTable::kCachedPages * data::TTable::kPageRows);
}

TEST_F(TableWindowTest, RowsThatCannotBeReadShowEmptyAndAreReportedOnce) {
  make_big(home, 1000);
  mainwindow::TfrmMainForm& w = start();
  open(home + "/big.dbf");
  ASSERT_EQ(cell(0, 0), "1");
  // The file loses its later records while the table is open.
  std::filesystem::resize_file(home + "/big.dbf",
                               std::filesystem::file_size(home + "/big.dbf") / 2);
  // Half the file holds roughly the first 500 of 1000 records, so rows 900 and 901 lie beyond its
  // new end.
  EXPECT_EQ(cell(900, 0), "");
  EXPECT_EQ(cell(901, 0), "");
  // Events are processed before counting so that a queued report has arrived; two failed reads
  // must still give a single message.
  QCoreApplication::processEvents();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kError);
  EXPECT_NE(dialogs.messages[0].text.find("big.dbf"), std::string::npos);
  EXPECT_EQ(cell(1, 0), "2");  // rows still there read as before
  EXPECT_TRUE(w.Table1->Active());
}

}  // namespace
}  // namespace tessaly::testing
