// Nothing typed is lost: Post and Cancel work from the first key typed, Post takes in the cell
// being typed, every command that would close the table asks about a changed row, a refused
// value stays in its cell, and Esc drops the row's changes. Also what the window says about a
// table the engine opened with warnings.
#include <QClipboard>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <functional>

#include "sample_tables.h"
#include "table_fixture.h"

namespace tessaly::testing {
namespace {

using B = data::TDBNavigator;
using data::DataSetState;
const char* kPostQuestion = "Post changes to the current record?";

class TypedChangesTest : public TableWindowTest {
 protected:
  mainwindow::TfrmMainForm& openPeople() {
    make_people(home, "dbf");
    mainwindow::TfrmMainForm& w = start();
    open(home + "/people.dbf");
    return w;
  }
  std::string stored_name(int id) {
    return first_value(home, "SELECT NAME FROM \"people.dbf\" WHERE ID = " + std::to_string(id));
  }
  // Starts the cell editor on row 0, column `column` by typing `text` into the grid.
  QLineEdit* typeInGrid(int column, const char* text) {
    window->DBGrid1->setFocus();
    window->DBGrid1->setCurrentIndex(model().index(0, column));
    // The first key opens the editor, which takes the rest.
    QTest::keyClick(window->DBGrid1, text[0]);
    auto* editor = window->DBGrid1->findChild<QLineEdit*>();
    if (editor && text[1]) QTest::keyClicks(editor, text + 1);
    return editor;
  }
  bool enabled(B::Button b) { return window->DBNavigator1->button(b)->isEnabled(); }
};

TEST_F(TypedChangesTest, PostAndCancelWorkFromTheFirstKeyAndPostTakesTheOpenCell) {
  mainwindow::TfrmMainForm& w = openPeople();
  QLineEdit* editor = typeInGrid(1, "Z");
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(w.Table1->State(), DataSetState::kEdit);
  EXPECT_TRUE(enabled(B::kPost));
  EXPECT_TRUE(enabled(B::kCancel));
  QTest::keyClicks(editor, "oe");
  press(B::kPost);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(w.Table1->State(), DataSetState::kBrowse);
  EXPECT_EQ(stored_name(1), "Zoe");

  // Cancel drops the open cell as well.
  typeInGrid(1, "Q");
  press(B::kCancel);
  EXPECT_EQ(w.Table1->State(), DataSetState::kBrowse);
  EXPECT_EQ(cell(0, 1), "Zoe");
  EXPECT_EQ(stored_name(1), "Zoe");
}

// Every command that closes the table, with each answer to the question.
TEST_F(TypedChangesTest, EveryCommandThatClosesTheTableAsksAboutAChangedRow) {
  struct Command {
    const char* name;
    std::function<void()> run;
  };
  const Command commands[] = {
      {"Close Table", [this] { window->mnuTableCloseClick(); }},
      {"Execute SQL",
       [this] {
         window->Memo1->setPlainText("SELECT COUNT(*) FROM \"people.dbf\"");
         window->PageControl1->setCurrentIndex(1);
         window->btnSQLexec1Click();
       }},
      {"Open Table",
       [this] {
         dialogs.file_answers = {std::nullopt};
         window->mnuTableOpenClick();
       }},
      {"Change Database Directory",
       [this] {
         dialogs.input_answers = {std::nullopt};
         window->mnuWorkDirChangeClick();
       }},
      {"Exit", [this] { window->mnuExitClick(); }},
  };
  const app::Answer answers[] = {app::Answer::kYes, app::Answer::kNo, app::Answer::kCancel};
  for (const Command& c : commands) {
    for (app::Answer a : answers) {
      SCOPED_TRACE(std::string(c.name) + " answered " + std::to_string(static_cast<int>(a)));
      std::filesystem::remove(home + "/people.dbf");
      dialogs = FakeDialogs();
      mainwindow::TfrmMainForm& w = openPeople();
      ASSERT_TRUE(type(0, 1, "Zoe"));
      dialogs.ask_answers = {a};
      c.run();
      ASSERT_EQ(dialogs.questions, std::vector<std::string>{kPostQuestion});
      EXPECT_TRUE(dialogs.messages.empty());
      EXPECT_EQ(stored_name(1), a == app::Answer::kYes ? "Zoe" : "Ann");
      if (a == app::Answer::kCancel) {
        // The command did not happen: the row is still being changed, as typed.
        EXPECT_TRUE(w.isVisible());
        EXPECT_TRUE(w.Table1->Active());
        EXPECT_EQ(w.Table1->State(), DataSetState::kEdit);
        EXPECT_EQ(cell(0, 1), "Zoe");
      }
      window->hide();
      window.reset();
    }
  }
}

TEST_F(TypedChangesTest, APostThatFailsBeforeACommandKeepsTheWindowAsItWas) {
  Database(home, "PARADOX")
      .execute("CREATE TABLE \"keyed.db\" (ID INTEGER, NAME CHAR(10), PRIMARY KEY (ID))");
  Database(home, "PARADOX").execute("INSERT INTO \"keyed.db\" VALUES (1, 'One')");
  mainwindow::TfrmMainForm& w = start();
  open(home + "/keyed.db");
  w.DBNavigator1->BtnClick(B::kInsert);
  ASSERT_TRUE(type(1, 0, "1"));  // the key of the row already there
  ASSERT_TRUE(type(1, 1, "Again"));
  w.mnuTableCloseClick();
  ASSERT_EQ(dialogs.questions.size(), 1u);
  ASSERT_EQ(dialogs.messages.size(), 1u);  // why the post failed
  EXPECT_TRUE(w.Table1->Active());
  EXPECT_EQ(w.Table1->State(), DataSetState::kInsert);
  EXPECT_EQ(cell(1, 0), "1");
  EXPECT_EQ(cell(1, 1), "Again");
}

TEST_F(TypedChangesTest, ARefusedValueStaysInItsCell) {
  mainwindow::TfrmMainForm& w = openPeople();
  QLineEdit* editor = typeInGrid(2, "abc");  // PRICE is a number
  ASSERT_NE(editor, nullptr);
  press(B::kPost);
  QCoreApplication::processEvents();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_NE(dialogs.messages[0].text.find("PRICE"), std::string::npos);
  ASSERT_EQ(w.DBGrid1->findChild<QLineEdit*>(), editor);  // still open, with what was typed
  EXPECT_EQ(editor->text().toStdString(), "abc");
  EXPECT_EQ(w.Table1->State(), DataSetState::kEdit);
  // Mended, it is taken.
  editor->setText("4.5");
  press(B::kPost);
  EXPECT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(first_value(home, "SELECT PRICE FROM \"people.dbf\" WHERE ID = 1"), "4.50");
}

TEST_F(TypedChangesTest, EscDropsTheChangesOfTheRowOnceTheEditorIsClosed) {
  mainwindow::TfrmMainForm& w = openPeople();
  ASSERT_TRUE(type(0, 1, "Zoe"));
  w.DBGrid1->setFocus();
  QTest::keyClick(w.DBGrid1, Qt::Key_Escape);
  EXPECT_EQ(w.Table1->State(), DataSetState::kBrowse);
  EXPECT_EQ(cell(0, 1), "Ann");
  EXPECT_EQ(stored_name(1), "Ann");
}

TEST_F(TypedChangesTest, AMissingMemoFileIsToldOnceAndTheStatusSaysReadOnly) {
  dir.copy_in(std::string(TESSALY_CORPUS_DIR) + "/dbase/generated/db4_memo.dbf");
  mainwindow::TfrmMainForm& w = start();
  open(home + "/db4_memo.dbf");
  ASSERT_TRUE(w.Table1->Active());
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kWarning);
  EXPECT_NE(dialogs.messages[0].text.find("db4_memo.dbt is missing"), std::string::npos);
  const std::string status = w.StatusBar1->SimpleText();
  EXPECT_EQ(status.rfind(location() + ": db4_memo.dbf  (read-only: ", 0), 0u) << status;
  EXPECT_NE(status.find("memo file"), std::string::npos) << status;

  w.mnuTableCloseClick();
  open(home + "/db4_memo.dbf");
  EXPECT_EQ(dialogs.messages.size(), 1u);  // told once
}

}  // namespace
}  // namespace tessaly::testing

namespace tessaly::testing {
namespace {

TEST_F(TypedChangesTest, CtrlCCopiesTheSelectedBlockAsTabSeparatedText) {
  mainwindow::TfrmMainForm& w = openPeople();
  w.DBGrid1->setFocus();
  w.DBGrid1->selectionModel()->select(QItemSelection(model().index(0, 1), model().index(1, 2)),
                                      QItemSelectionModel::ClearAndSelect);
  QTest::keyClick(w.DBGrid1, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Ann\t12.50\nBob\t3.00\n");
}

TEST_F(TypedChangesTest, TheWindowPlaceAndColumnWidthsComeBackAfterARestart) {
  mainwindow::TfrmMainForm& w = openPeople();
  w.DBGrid1->setColumnWidth(1, 217);
  w.resize(600, 400);
  restart();
  EXPECT_EQ(window->size(), QSize(600, 400));
  open(home + "/people.dbf");
  EXPECT_EQ(window->DBGrid1->columnWidth(1), 217);
  EXPECT_NE(ini().find("[Window]"), std::string::npos);
}

TEST_F(TypedChangesTest, NumbersFitTheirColumns) {
  mainwindow::TfrmMainForm& w = openPeople();
  ASSERT_TRUE(type(0, 2, "123456.78"));  // PRICE NUMERIC(8,2) at its widest
  const QFontMetrics m = w.DBGrid1->fontMetrics();
  EXPECT_GE(w.DBGrid1->columnWidth(2), m.horizontalAdvance("-123456.78"));
  EXPECT_GE(w.DBGrid1->columnWidth(0), m.horizontalAdvance("-2147483648"));
}

}  // namespace
}  // namespace tessaly::testing
