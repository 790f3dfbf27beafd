// A memo cell opens whole in a window of its own (a text memo of a table that may be changed
// for editing, binary values as hex, read-only), and "Export to CSV..." writes what the grid
// shows as a file that reads back the same; the export runs on the worker and stops on Cancel.
#include <QHeaderView>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "sample_tables.h"
#include "table_fixture.h"

namespace tessaly::testing {
namespace {

// Records of an RFC 4180 file: fields split at commas outside quotes, "" inside quotes a quote.
std::vector<std::vector<std::string>> parse_csv_records(const std::string& text) {
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        records.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        records.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      records.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      records.emplace_back(1);
    } else {
      records.back().back() += c;  // a bare LF or CR is a fault: it shows up in the field
    }
  }
  if (records.back().size() == 1 && records.back()[0].empty()) records.pop_back();
  return records;
}

class MemoExportTest : public TableWindowTest {
 protected:
  // notes.dbf: ID and a memo, one memo with two lines, one NULL.
  void make_notes() {
    Database db(home, "DBASE");
    db.execute("CREATE TABLE \"notes.dbf\" (ID INTEGER, NOTE BLOB(10,1))");
    db.execute("INSERT INTO \"notes.dbf\" VALUES (1, 'first line\r\nsecond')");
    db.execute("INSERT INTO \"notes.dbf\" (ID) VALUES (2)");
  }
  void cancel_work_when_seen() {
    auto* timer = new QTimer(window.get());
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, window.get(), [this, timer] {
      if (!window->Busy->busy()) return;
      seen_busy = true;
      window->Busy->cancel();
      timer->stop();
    });
    timer->start();
  }
  bool seen_busy = false;
};

TEST_F(MemoExportTest, CtrlEnterOnAMemoShowsItWholeAndOkPostsTheChange) {
  make_notes();
  start();
  open(home + "/notes.dbf");
  window->DBGrid1->setCurrentIndex(model().index(0, 1));
  dialogs.memo_answers = {std::string("first line\nsecond, changed")};
  QTest::keyClick(window->DBGrid1, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_EQ(dialogs.memos.size(), 1u);
  EXPECT_EQ(dialogs.memos[0].text, "first line\nsecond");  // the editor's line breaks
  EXPECT_TRUE(dialogs.memos[0].editable);
  EXPECT_NE(dialogs.memos[0].caption.find("NOTE"), std::string::npos);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(window->Table1->State(), data::DataSetState::kBrowse);
  // Written with the memo's own line breaks.
  EXPECT_EQ(first_value(home, "SELECT NOTE FROM \"notes.dbf\" WHERE ID = 1"),
            "first line\r\nsecond, changed");
}

TEST_F(MemoExportTest, ADoubleClickOpensTheMemoAndCancelChangesNothing) {
  make_notes();
  start();
  open(home + "/notes.dbf");
  window->show();
  const QRect cell_rect = window->DBGrid1->visualRect(model().index(1, 1));
  // A double click is a press, a release and the double click itself.
  QTest::mouseClick(window->DBGrid1->viewport(), Qt::LeftButton, {}, cell_rect.center());
  QTest::mouseDClick(window->DBGrid1->viewport(), Qt::LeftButton, {}, cell_rect.center());
  ASSERT_EQ(dialogs.memos.size(), 1u);
  EXPECT_EQ(dialogs.memos[0].text, "");  // NULL
  EXPECT_EQ(window->Table1->State(), data::DataSetState::kBrowse);
  EXPECT_EQ(first_value(home, "SELECT COUNT(*) FROM \"notes.dbf\" WHERE NOTE IS NULL"), "1");
}

TEST_F(MemoExportTest, BinaryValuesAndResultsAreShownReadOnly) {
  Database db(home, "PARADOX");
  db.execute("CREATE TABLE \"bin.db\" (ID INTEGER, DATA BLOB(10,2))");
  db.execute("INSERT INTO \"bin.db\" VALUES (1, 'AB')");
  start();
  open(home + "/bin.db");
  window->openMemo(0, 1);
  ASSERT_EQ(dialogs.memos.size(), 1u);
  EXPECT_FALSE(dialogs.memos[0].editable);
  EXPECT_EQ(dialogs.memos[0].text.substr(0, 16), "00000000  41 42 ");
  EXPECT_NE(dialogs.memos[0].text.find("AB\n"), std::string::npos);

  make_notes();
  window->Memo1->setPlainText("SELECT NOTE FROM \"notes.dbf\"");
  window->PageControl1->setCurrentIndex(1);
  window->btnSQLexec1->click();
  dialogs.memo_answers = {std::string("ignored")};
  window->openMemo(0, 0);
  ASSERT_EQ(dialogs.memos.size(), 2u);
  EXPECT_FALSE(dialogs.memos[1].editable);
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(MemoExportTest, ExportWritesTheRowsShownAsCsvThatReadsBack) {
  Database db(home, "DBASE");
  db.execute(
      "CREATE TABLE \"odd.dbf\" (ID INTEGER, NAME CHAR(20), PRICE NUMERIC(8,2), NOTE BLOB(10,1))");
  db.execute("INSERT INTO \"odd.dbf\" VALUES (2, 'Smith, J.', 3.5, 'say \"hi\"\r\nbye')");
  db.execute("INSERT INTO \"odd.dbf\" VALUES (1, '\xC3\x89mile', -1, NULL)");
  db.execute("INSERT INTO \"odd.dbf\" (ID) VALUES (3)");
  start();
  open(home + "/odd.dbf");
  emit window->DBGrid1->horizontalHeader()->sectionClicked(0);  // exported in the order shown
  const std::string out = home + "/out.csv";
  dialogs.save_answers = {out};
  ASSERT_TRUE(window->mnuExportCsv->isEnabled());
  window->mnuExportCsv->trigger();
  EXPECT_TRUE(dialogs.messages.empty());
  const std::string text = read_file_bytes(out);
  const auto records = parse_csv_records(text);
  const std::vector<std::vector<std::string>> expected = {
      {"ID", "NAME", "PRICE", "NOTE"},
      {"1", "\xC3\x89mile", "-1.00", ""},
      {"2", "Smith, J.", "3.50", "say \"hi\"\r\nbye"},
      {"3", "", "", ""},
  };
  EXPECT_EQ(records, expected);
  EXPECT_FALSE(std::filesystem::exists(out + ".part"));

  // A query result goes out the same way.
  window->Memo1->setPlainText("SELECT ID, NAME AS \"Who, really\" FROM \"odd.dbf\" WHERE ID > 1");
  window->PageControl1->setCurrentIndex(1);
  window->btnSQLexec1->click();
  dialogs.save_answers = {out};
  window->mnuExportCsv->trigger();
  EXPECT_EQ(parse_csv_records(read_file_bytes(out)),
            (std::vector<std::vector<std::string>>{
                {"ID", "Who, really"}, {"2", "Smith, J."}, {"3", ""}}));
}

TEST_F(MemoExportTest, CancelStopsAnExportAndLeavesNoFile) {
  make_big(home, 300000);
  start();
  open(home + "/big.dbf");
  const std::string out = home + "/big.csv";
  dialogs.save_answers = {out};
  cancel_work_when_seen();
  window->mnuExportCsv->trigger();
  EXPECT_TRUE(seen_busy);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(out + ".part"));
  EXPECT_NE(window->StatusBar1->currentMessage().indexOf("cancelled"), -1);
}

TEST_F(MemoExportTest, AnExportThatCannotBeWrittenSaysWhere) {
  make_people(home, "dbf");
  start();
  open(home + "/people.dbf");
  dialogs.save_answers = {home + "/no such folder/people.csv"};
  window->mnuExportCsv->trigger();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kError);
  EXPECT_NE(dialogs.messages[0].text.find("no such folder"), std::string::npos);
}

TEST_F(MemoExportTest, TheStatusBarCountsWarningsAndAClickShowsThem) {
  make_notes();
  std::filesystem::remove(home + "/notes.dbt");
  start();
  EXPECT_FALSE(window->btnWarnings->isVisible());
  open(home + "/notes.dbf");
  ASSERT_EQ(dialogs.messages.size(), 1u);  // told once at the opening
  QTest::qWait(300);
  ASSERT_TRUE(window->btnWarnings->isVisible());
  const std::vector<std::string> warnings = window->Table1->Warnings();
  EXPECT_EQ(window->btnWarnings->text().toStdString(),
            std::to_string(warnings.size()) + (warnings.size() == 1 ? " warning" : " warnings"));
  window->btnWarnings->click();
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(dialogs.messages[1].kind, app::MessageKind::kWarning);
  EXPECT_NE(dialogs.messages[1].text.find("notes.dbt"), std::string::npos);
  for (const std::string& w : warnings)
    EXPECT_NE(dialogs.messages[1].text.find(w), std::string::npos);
  window->mnuTableCloseClick();
  QTest::qWait(300);
  EXPECT_FALSE(window->btnWarnings->isVisible());
}

}  // namespace
}  // namespace tessaly::testing
