// Browsing and editing an open table through the grid and the navigator: typed cells, post,
// cancel, insert, delete with its question, values that do not fit, a post the engine refuses,
// read-only tables, and the navigator's moves. Every change is read back through the engine.
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "sample_tables.h"
#include "table_fixture.h"

namespace tessaly::testing {
namespace {

using B = data::TDBNavigator;
using data::DataSetState;

class EditTest : public TableWindowTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string ext() const { return GetParam(); }
  std::string table() const { return "\"people." + ext() + "\""; }
  // The stored value of `column` in the row with ID `id`, read outside the window.
  std::string stored(const std::string& column, int id) {
    return first_value(
        home, "SELECT " + column + " FROM " + table() + " WHERE ID = " + std::to_string(id));
  }
  std::string count() { return first_value(home, "SELECT COUNT(*) FROM " + table()); }
  mainwindow::TfrmMainForm& openPeople() {
    make_people(home, ext());
    mainwindow::TfrmMainForm& w = start();
    open(home + "/people." + ext());
    EXPECT_TRUE(w.Table1->CanModify());
    return w;
  }
  bool enabled(B::Button b) { return window->DBNavigator1->button(b)->isEnabled(); }
};

TEST_P(EditTest, ATypedCellIsWrittenOnPostAndDroppedOnCancel) {
  mainwindow::TfrmMainForm& w = openPeople();
  ASSERT_TRUE(model().flags(model().index(0, 1)) & Qt::ItemIsEditable);

  ASSERT_TRUE(type(0, 1, "Zoe"));
  ASSERT_TRUE(type(0, 2, "7.25"));
  ASSERT_TRUE(type(0, 3, "2001-02-03"));
  EXPECT_EQ(w.Table1->State(), DataSetState::kEdit);
  EXPECT_TRUE(enabled(B::kPost));
  EXPECT_TRUE(enabled(B::kCancel));
  EXPECT_FALSE(enabled(B::kEdit));
  EXPECT_EQ(cell(0, 1), "Zoe");         // the grid shows the change at once
  EXPECT_EQ(stored("NAME", 1), "Ann");  // the file has not got it yet

  press(B::kPost);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(w.Table1->State(), DataSetState::kBrowse);
  EXPECT_EQ(stored("NAME", 1), "Zoe");
  EXPECT_EQ(stored("PRICE", 1), "7.25");
  EXPECT_EQ(stored("BORN", 1), "2001-02-03");
  EXPECT_EQ(stored("NAME", 2), "Bob");
  EXPECT_EQ(cell(0, 1), "Zoe");

  // Empty text is NULL; Cancel drops the change.
  ASSERT_TRUE(type(1, 1, ""));
  EXPECT_EQ(w.Table1->RecNo(), 1);
  EXPECT_EQ(cell(1, 1), "");
  press(B::kCancel);
  EXPECT_EQ(w.Table1->State(), DataSetState::kBrowse);
  EXPECT_EQ(cell(1, 1), "Bob");
  EXPECT_EQ(stored("NAME", 2), "Bob");

  ASSERT_TRUE(type(1, 2, ""));
  press(B::kPost);
  EXPECT_EQ(stored("PRICE IS NULL", 2), "true");
  EXPECT_EQ(count(), "3");
}

TEST_P(EditTest, MovingToAnotherRowPostsFirst) {
  mainwindow::TfrmMainForm& w = openPeople();
  ASSERT_TRUE(type(0, 1, "Amy"));
  w.DBGrid1->setCurrentIndex(model().index(2, 1));
  EXPECT_EQ(w.Table1->State(), DataSetState::kBrowse);
  EXPECT_EQ(w.Table1->RecNo(), 2);
  EXPECT_EQ(stored("NAME", 1), "Amy");

  ASSERT_TRUE(type(2, 1, "Cy"));
  press(B::kFirst);
  EXPECT_EQ(w.DBGrid1->currentIndex().row(), 0);
  EXPECT_EQ(stored("NAME", 3), "Cy");
}

TEST_P(EditTest, TypingIntoTheGridEditsTheCell) {
  mainwindow::TfrmMainForm& w = openPeople();
  w.show();
  w.DBGrid1->setFocus();
  w.DBGrid1->setCurrentIndex(model().index(1, 1));
  QTest::keyClick(w.DBGrid1, Qt::Key_F2);
  auto* editor = w.DBGrid1->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->text().toStdString(), "Bob");
  editor->selectAll();
  QTest::keyClicks(editor, "Bea");
  QTest::keyClick(editor, Qt::Key_Return);
  QCoreApplication::processEvents();  // the grid takes the text once the editor is done
  EXPECT_EQ(w.Table1->State(), DataSetState::kEdit);
  QTest::keyClick(w.DBGrid1, Qt::Key_Down);  // leaving the row posts it
  EXPECT_EQ(w.Table1->RecNo(), 2);
  EXPECT_EQ(stored("NAME", 2), "Bea");
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_P(EditTest, InsertAddsARowWhichPostWrites) {
  mainwindow::TfrmMainForm& w = openPeople();
  press(B::kInsert);
  EXPECT_EQ(w.Table1->State(), DataSetState::kInsert);
  ASSERT_EQ(model().rowCount(), 4);
  EXPECT_EQ(w.DBGrid1->currentIndex().row(), 3);
  EXPECT_EQ(cell(3, 1), "");
  ASSERT_TRUE(type(3, 0, "4"));
  ASSERT_TRUE(type(3, 1, "Dan"));
  EXPECT_EQ(count(), "3");
  press(B::kPost);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(count(), "4");
  EXPECT_EQ(stored("NAME", 4), "Dan");
  EXPECT_EQ(stored("PRICE IS NULL", 4), "true");
  EXPECT_EQ(model().rowCount(), 4);
  EXPECT_EQ(cell(w.Table1->RecNo(), 1), "Dan");

  // A cancelled insert leaves no row behind and the current row where it was.
  press(B::kPrior);
  const int64_t before = w.Table1->RecNo();
  press(B::kInsert);
  ASSERT_TRUE(type(4, 1, "Eve"));
  press(B::kCancel);
  EXPECT_EQ(model().rowCount(), 4);
  EXPECT_EQ(w.Table1->RecNo(), before);
  EXPECT_EQ(count(), "4");
}

TEST_P(EditTest, DeleteAsksAndRemovesOnlyWhenConfirmed) {
  mainwindow::TfrmMainForm& w = openPeople();
  press(B::kNext);
  dialogs.confirm_answers = {false};
  press(B::kDelete);
  ASSERT_EQ(dialogs.questions, std::vector<std::string>{"Delete record?"});
  EXPECT_EQ(count(), "3");
  EXPECT_EQ(model().rowCount(), 3);

  dialogs.confirm_answers = {true};
  press(B::kDelete);
  EXPECT_EQ(dialogs.questions.size(), 2u);
  EXPECT_EQ(count(), "2");
  EXPECT_EQ(stored("COUNT(*)", 2), "0");
  ASSERT_EQ(model().rowCount(), 2);
  EXPECT_EQ(w.Table1->RecNo(), 1);
  EXPECT_EQ(cell(1, 0), "3");

  // The last row goes too; the current row steps back onto what is left.
  press(B::kDelete);
  press(B::kDelete);
  EXPECT_EQ(count(), "0");
  EXPECT_EQ(model().rowCount(), 0);
  EXPECT_EQ(w.Table1->RecNo(), -1);
  press(B::kDelete);  // nothing left to delete: no question
  EXPECT_EQ(dialogs.questions.size(), 4u);

  // An empty table takes a new row.
  press(B::kInsert);
  ASSERT_TRUE(type(0, 0, "5"));
  press(B::kPost);
  EXPECT_EQ(count(), "1");
  EXPECT_EQ(w.Table1->RecNo(), 0);
  EXPECT_EQ(cell(0, 0), "5");
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_P(EditTest, AValueThatDoesNotFitIsTheEnginesErrorAndWritesNothing) {
  struct Case {
    int column;
    std::string text;
    const char* field;
  };
  const Case cases[] = {
      {0, "abc", "ID"},       {0, "1.5", "ID"},          {1, std::string(21, 'x'), "NAME"},
      {2, "12.345", "PRICE"}, {3, "2020-13-45", "BORN"},
  };
  mainwindow::TfrmMainForm& w = openPeople();
  const std::string before = read_file_bytes(home + "/people." + ext());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dialogs.messages.clear();
    const std::string shown = cell(0, c.column);
    EXPECT_FALSE(type(0, c.column, c.text));
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kError);
    EXPECT_EQ(dialogs.messages[0].caption, app::kApplicationTitle);
    EXPECT_NE(dialogs.messages[0].text.find(c.field), std::string::npos);
    EXPECT_EQ(cell(0, c.column), shown);
    press(B::kPost);
  }
  EXPECT_EQ(w.Table1->State(), DataSetState::kBrowse);
  EXPECT_EQ(read_file_bytes(home + "/people." + ext()), before);
}

TEST_P(EditTest, RefreshShowsChangesMadeOutsideTheGrid) {
  mainwindow::TfrmMainForm& w = openPeople();
  Database(home, "PARADOX").execute("UPDATE " + table() + " SET NAME = 'Out' WHERE ID = 2");
  Database(home, "PARADOX").execute("INSERT INTO " + table() + " (ID) VALUES (9)");
  press(B::kRefresh);
  ASSERT_EQ(model().rowCount(), 4);
  EXPECT_EQ(cell(1, 1), "Out");
  EXPECT_EQ(w.Table1->RecNo(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, EditTest, ::testing::Values("db", "dbf"));

TEST_F(TableWindowTest, APostTheEngineRefusesStaysInEditWithNothingLost) {
  Database(home, "PARADOX")
      .execute("CREATE TABLE \"keyed.db\" (ID INTEGER, NAME CHAR(10), PRIMARY KEY (ID))");
  Database(home, "PARADOX").execute("INSERT INTO \"keyed.db\" VALUES (1, 'One')");
  mainwindow::TfrmMainForm& w = start();
  open(home + "/keyed.db");
  w.DBNavigator1->BtnClick(B::kInsert);
  ASSERT_TRUE(type(1, 0, "1"));  // the key of the row already there
  ASSERT_TRUE(type(1, 1, "Again"));
  press(B::kPost);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].caption, app::kApplicationTitle);
  EXPECT_EQ(w.Table1->State(), DataSetState::kInsert);
  EXPECT_EQ(cell(1, 1), "Again");
  EXPECT_EQ(first_value(home, "SELECT COUNT(*) FROM \"keyed.db\""), "1");

  // Leaving the row is refused the same way; the grid stays on it.
  w.DBGrid1->setCurrentIndex(model().index(0, 0));
  EXPECT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(w.Table1->RecNo(), 1);
  EXPECT_EQ(w.DBGrid1->currentIndex().row(), 1);

  ASSERT_TRUE(type(1, 0, "0"));  // a key of its own: it goes before the other row
  press(B::kPost);
  EXPECT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(first_value(home, "SELECT NAME FROM \"keyed.db\" WHERE ID = 0"), "Again");
  EXPECT_EQ(w.Table1->RecNo(), 0);
  EXPECT_EQ(cell(0, 1), "Again");
  EXPECT_EQ(cell(1, 1), "One");
}

TEST_F(TableWindowTest, AReadOnlyTableOrAQueryIsOnlyShown) {
  make_people(home, "db");
  {
    // The Paradox header's write-protection byte.
    std::fstream f(home + "/people.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0x38);
    f.put('\x01');
  }
  mainwindow::TfrmMainForm& w = start();
  open(home + "/people.db");
  ASSERT_TRUE(w.Table1->Active());
  EXPECT_FALSE(w.Table1->CanModify());
  EXPECT_FALSE(model().flags(model().index(0, 1)) & Qt::ItemIsEditable);
  for (B::Button b : {B::kInsert, B::kDelete, B::kEdit, B::kPost, B::kCancel})
    EXPECT_FALSE(w.DBNavigator1->button(b)->isEnabled()) << b;
  // Nothing gets through even when asked directly; the reason is reported.
  EXPECT_FALSE(type(0, 1, "Zoe"));
  w.DBNavigator1->BtnClick(B::kInsert);
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_NE(dialogs.messages[0].text.find("write-protected"), std::string::npos);
  EXPECT_EQ(w.Table1->State(), DataSetState::kBrowse);
  EXPECT_EQ(model().rowCount(), 3);

  // The navigator moves a query's rows, reading them as far as needed.
  make_big(home, 1000);
  w.Memo1->setPlainText("SELECT ID FROM \"big.dbf\"");
  w.PageControl1->setCurrentIndex(1);
  w.btnSQLexec1Click();
  ASSERT_EQ(w.DataSource1->DataSet(), w.Query1);
  press(B::kLast);
  EXPECT_EQ(w.Query1->RecNo(), 999);
  EXPECT_EQ(w.DBGrid1->currentIndex().row(), 999);
  press(B::kPrior);
  EXPECT_EQ(w.DBGrid1->currentIndex().row(), 998);
  press(B::kFirst);
  press(B::kNext);
  EXPECT_EQ(w.DBGrid1->currentIndex().row(), 1);
  EXPECT_EQ(cell(1, 0), "2");
}

TEST_F(TableWindowTest, TheNavigatorMovesTheGridsCurrentRow) {
  make_big(home, 450);
  mainwindow::TfrmMainForm& w = start();
  open(home + "/big.dbf");
  struct Step {
    B::Button button;
    int row;
  };
  const Step steps[] = {{B::kNext, 1},  {B::kNext, 2},   {B::kPrior, 1},  {B::kPrior, 0},
                        {B::kPrior, 0}, {B::kLast, 449}, {B::kNext, 449}, {B::kFirst, 0}};
  for (const Step& s : steps) {
    press(s.button);
    EXPECT_EQ(w.Table1->RecNo(), s.row) << s.button;
    EXPECT_EQ(w.DBGrid1->currentIndex().row(), s.row) << s.button;
  }
  // Choosing a row in the grid moves the table's current row.
  w.DBGrid1->setCurrentIndex(model().index(300, 0));
  EXPECT_EQ(w.Table1->RecNo(), 300);
  press(B::kNext);
  EXPECT_EQ(cell(w.DBGrid1->currentIndex().row(), 0), "302");
}

}  // namespace
}  // namespace tessaly::testing
