// "Execute SQL": which editor's statement runs, what the grid shows afterwards, how statements
// without rows and failures are reported, and the grid reading a large result only as far as
// it is shown.
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include "data/dataset_model.h"
#include "sample_tables.h"
#include "window_fixture.h"

namespace tessaly::testing {
namespace {

class SqlTest : public WindowTest {
 protected:
  // Types `sql` into the editor of SQL tab `tab` (1..3), shows that tab and presses its button.
  void run(int tab, const std::string& sql) {
    QPlainTextEdit* memos[] = {window->Memo1, window->Memo2, window->Memo3};
    QPushButton* buttons[] = {window->btnSQLexec1, window->btnSQLexec2, window->btnSQLexec3};
    memos[tab - 1]->setPlainText(QString::fromStdString(sql));
    window->PageControl1->setCurrentIndex(tab);
    buttons[tab - 1]->click();
    QCoreApplication::processEvents();
  }
  data::DataSetModel& model() { return *window->DBGrid1->dataModel(); }
  std::string cell(int row, int column) {
    return model().index(row, column).data().toString().toStdString();
  }
  std::string header(int column) {
    return model().headerData(column, Qt::Horizontal).toString().toStdString();
  }
  std::string location() const { return "[" + home + "]"; }
  // Scrolls the grid to the end of the result: each page is read once the view's request is
  // taken up.
  void fetch_all() {
    while (model().canFetchMore(QModelIndex())) {
      model().fetchMore(QModelIndex());
      QCoreApplication::processEvents();
    }
  }
};

class SelectTest : public SqlTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SelectTest, ShowsTheRowsReadOnlyOnTheGridTab) {
  const std::string ext = GetParam();
  make_people(home, ext);
  mainwindow::TfrmMainForm& w = start();
  run(1, "SELECT ID, NAME, PRICE, BORN FROM \"people." + ext + "\" ORDER BY ID");

  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(w.PageControl1->currentIndex(), 0);
  EXPECT_EQ(w.StatusBar1->SimpleText(), location() + ": < SQL >");
  EXPECT_EQ(w.DataSource1->DataSet(), w.Query1);
  EXPECT_TRUE(w.Query1->Active());
  EXPECT_FALSE(w.Query1->CanModify());

  ASSERT_EQ(model().columnCount(), 4);
  ASSERT_EQ(model().rowCount(), 3);
  EXPECT_EQ(header(0), "ID");
  EXPECT_EQ(header(3), "BORN");
  EXPECT_EQ(cell(0, 1), "Ann");
  EXPECT_EQ(cell(0, 2), "12.50");  // the column's scale
  EXPECT_EQ(cell(1, 2), "3.00");
  EXPECT_EQ(cell(0, 3), "2020-01-31");
  for (int c = 1; c < 4; ++c) EXPECT_EQ(cell(2, c), "") << "NULL in column " << c;
  EXPECT_FALSE(model().flags(model().index(0, 1)) & Qt::ItemIsEditable);
  EXPECT_TRUE(model().index(0, 0).data(Qt::TextAlignmentRole).toInt() & Qt::AlignRight);

  using B = data::TDBNavigator;
  for (B::Button b : {B::kNext, B::kLast, B::kRefresh})
    EXPECT_TRUE(w.DBNavigator1->button(b)->isEnabled()) << b;
  for (B::Button b : {B::kFirst, B::kPrior, B::kInsert, B::kDelete, B::kEdit, B::kPost, B::kCancel})
    EXPECT_FALSE(w.DBNavigator1->button(b)->isEnabled()) << b;
  // At the last row the moves forward go.
  w.DBNavigator1->BtnClick(B::kLast);
  for (B::Button b : {B::kFirst, B::kPrior}) EXPECT_TRUE(w.DBNavigator1->button(b)->isEnabled());
  for (B::Button b : {B::kNext, B::kLast}) EXPECT_FALSE(w.DBNavigator1->button(b)->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(BothFormats, SelectTest, ::testing::Values("db", "dbf"));

TEST_F(SqlTest, AStatementWithoutRowsIsCarriedOutAndReported) {
  make_people(home, "dbf");
  mainwindow::TfrmMainForm& w = start();
  run(1, "SELECT * FROM \"people.dbf\"");
  ASSERT_EQ(model().rowCount(), 3);

  run(1, "UPDATE \"people.dbf\" SET NAME = 'Zed' WHERE ID = 1");
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kInformation);
  EXPECT_EQ(dialogs.messages[0].caption, "Information");
  EXPECT_EQ(dialogs.messages[0].text, "SQL procedure without display data.");
  EXPECT_EQ(first_value(home, "SELECT NAME FROM \"people.dbf\" WHERE ID = 1"), "Zed");
  // The tab stays, the data source keeps the now closed query, the grid is empty, and the
  // status bar says how many rows the statement changed.
  EXPECT_EQ(w.PageControl1->currentIndex(), 1);
  EXPECT_EQ(w.DataSource1->DataSet(), w.Query1);
  EXPECT_FALSE(w.Query1->Active());
  EXPECT_EQ(model().rowCount(), 0);
  EXPECT_EQ(model().columnCount(), 0);
  EXPECT_EQ(w.StatusBar1->SimpleText(), location() + ": 1 row changed");
}

TEST_F(SqlTest, FailuresShowTheMessageAndTheStatement) {
  make_people(home, "db");
  struct Case {
    const char* editor;
    const char* statement;  // as it appears in the message, line breaks CR LF
    bool engine_fails;      // the engine's own message is expected (else the component's)
  };
  const Case cases[] = {
      {"", "", false},
      {" \n\t\n  ", "", false},
      {"SELEC * FROM \"people.db\"", "SELEC * FROM \"people.db\"", true},
      {"SELECT *\nFROM nowhere\n", "SELECT *\r\nFROM nowhere", true},
      {"SELECT NOPE FROM \"people.db\"", "SELECT NOPE FROM \"people.db\"", true},
      // Fails only when its rows are read.
      {"SELECT CAST(NAME AS INTEGER) FROM \"people.db\"",
       "SELECT CAST(NAME AS INTEGER) FROM \"people.db\"", true},
  };
  mainwindow::TfrmMainForm& w = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.editor);
    dialogs.messages.clear();
    run(2, c.editor);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    const auto& m = dialogs.messages[0];
    EXPECT_EQ(m.kind, app::MessageKind::kError);
    EXPECT_EQ(m.caption, "Error");
    const std::string head = "SQL execution error:\r\n";
    const std::string tail = "\r\n===========\r\nSQL Statement:\r\n" + std::string(c.statement);
    ASSERT_GT(m.text.size(), head.size() + tail.size());
    EXPECT_EQ(m.text.substr(0, head.size()), head);
    EXPECT_EQ(m.text.substr(m.text.size() - tail.size()), tail);
    std::string reason = m.text.substr(head.size(), m.text.size() - head.size() - tail.size());
    if (c.engine_fails) {
      std::string engine_message;
      try {
        Database(home, "PARADOX").execute(c.editor).rows->next();
      } catch (const Error& e) {
        engine_message = e.what();
      }
      EXPECT_EQ(reason, engine_message);
    } else {
      EXPECT_EQ(reason, "No SQL statement available");
    }
    EXPECT_EQ(w.PageControl1->currentIndex(), 2);
    EXPECT_FALSE(w.Query1->Active());
  }
}

TEST_F(SqlTest, TheShowingTabDecidesTheStatement) {
  make_people(home, "db");
  mainwindow::TfrmMainForm& w = start();
  w.Memo1->setPlainText("SELECT NAME FROM \"people.db\" WHERE ID = 1");
  run(2, "SELECT NAME FROM \"people.db\" WHERE ID = 2");
  EXPECT_EQ(state.SqlText, "SELECT NAME FROM \"people.db\" WHERE ID = 2");
  EXPECT_EQ(cell(0, 0), "Bob");

  run(3, "SELECT NAME FROM \"people.db\" WHERE ID = 1");
  EXPECT_EQ(cell(0, 0), "Ann");

  // From the grid tab no editor is taken: the last statement runs again.
  w.Memo3->setPlainText("SELECT broken");
  w.PageControl1->setCurrentIndex(0);
  w.btnSQLexec1Click();
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(state.SqlText, "SELECT NAME FROM \"people.db\" WHERE ID = 1");
  EXPECT_EQ(cell(0, 0), "Ann");
}

TEST_F(SqlTest, BlankLinesAroundTheStatementAreDroppedInsideKept) {
  make_people(home, "db");
  start();
  run(1, "\n\n  \t SELECT NAME\n\n  FROM \"people.db\" -- the table\n\n \t\n");
  EXPECT_EQ(state.SqlText, "SELECT NAME\n\n  FROM \"people.db\" -- the table");
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(model().rowCount(), 3);
}

TEST_F(SqlTest, EachRunClosesAndReopensTheQuery) {
  make_people(home, "db");
  mainwindow::TfrmMainForm& w = start();
  QSignalSpy closed(w.Query1, &data::TDataSet::afterClose);
  run(1, "SELECT * FROM \"people.db\"");
  EXPECT_EQ(closed.count(), 0);
  w.btnSQLexec1->click();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(w.Query1->Active());
  EXPECT_EQ(model().rowCount(), 3);
  run(1, "DELETE FROM \"people.db\" WHERE ID = 3");
  EXPECT_EQ(closed.count(), 2);
  run(1, "SELECT * FROM \"people.db\"");
  EXPECT_EQ(model().rowCount(), 2);
}

TEST_F(SqlTest, ALargeResultIsReadAsTheGridScrolls) {
  const int total = 100000;
  make_big(home, total);
  mainwindow::TfrmMainForm& w = start();
  run(1, "SELECT ID FROM \"big.dbf\"");
  QTest::qWait(20);  // let the grid lay itself out and ask for what it shows

  const int shown = model().rowCount();
  EXPECT_GT(shown, 0);
  EXPECT_LT(shown, total / 10);
  EXPECT_LT(w.Query1->RowsKnown(), total / 10);
  EXPECT_TRUE(model().canFetchMore(QModelIndex()));

  w.DBGrid1->scrollToBottom();
  QTest::qWait(20);
  EXPECT_GT(model().rowCount(), shown);

  fetch_all();
  ASSERT_EQ(model().rowCount(), total);
  EXPECT_EQ(cell(total - 1, 0), std::to_string(total));
  EXPECT_EQ(model().headerData(total - 1, Qt::Vertical).toInt(), total);
}

TEST_F(SqlTest, ARowThatFailsWhileScrollingEndsTheResultThere) {
  // Text that reads as a number in every row but the last.
  const int good = 3 * data::DataSetModel::kPageRows;
  create_table(home + "/codes.dbf", Schema({Field{"CODE", FieldType::kChar, 8, 0}}));
  auto table = open_table(home + "/codes.dbf");
  for (int i = 1; i <= good; ++i) table->insert(Row{Value::text(std::to_string(i))});
  table->insert(Row{Value::text("bad")});
  table.reset();

  start();
  run(1, "SELECT CAST(CODE AS INTEGER) FROM \"codes.dbf\"");
  ASSERT_TRUE(dialogs.messages.empty());
  fetch_all();
  QCoreApplication::processEvents();  // the failure is reported once the grid is done
  EXPECT_EQ(model().rowCount(), good);
  EXPECT_EQ(cell(good - 1, 0), std::to_string(good));
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kError);
  EXPECT_NE(dialogs.messages[0].text.find("bad"), std::string::npos);
}

TEST_F(SqlTest, AnEncryptedTableAsksForItsPasswordThroughTheDialog) {
  dir.copy_in(std::string(TESSALY_CORPUS_DIR) + "/paradox/generated/crypt7.db");
  start();
  dialogs.input_answers = {std::string("Secret7")};
  run(1, "SELECT COUNT(*) FROM crypt7");
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(cell(0, 0), "400");

  dialogs.input_answers = {std::nullopt};  // cancelled
  run(1, "SELECT COUNT(*) FROM crypt7");
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kError);
}

}  // namespace
}  // namespace tessaly::testing
