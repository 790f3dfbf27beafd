// The window as it stands at start: components, captions, fixed settings and initial states,
// and F1 reaching the help command from anywhere in the window.
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "app/qt_dialogs.h"
#include "window_fixture.h"

namespace tessaly::testing {
namespace {

TEST_F(WindowTest, MenuCaptionsAndInitialStates) {
  mainwindow::TfrmMainForm& w = start();
  auto captions = [](QMenu* menu) {
    std::vector<std::string> out;
    for (QAction* a : menu->actions())
      out.push_back(a->isSeparator() ? "-" : QString(a->text()).remove('&').toStdString());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(w.MainMenu1->actions().size(), 3);
  EXPECT_EQ(w.mnuFile->title().remove('&').toStdString(), "File");
  EXPECT_EQ(captions(w.mnuFile), (V{"Database at Home Dir", "Change Database Directory",
                                    "Export to CSV...", "-", "Exit"}));
  EXPECT_EQ(w.mnuTables->title().remove('&').toStdString(), "Tables");
  EXPECT_EQ(captions(w.mnuTables), (V{"Open Table ...", "Close Table"}));
  EXPECT_EQ(w.mnuHelp->title().remove('&').toStdString(), "Help");
  EXPECT_EQ(captions(w.mnuHelp), (V{"LocalSQL WebHelp", "About"}));
  EXPECT_TRUE(w.mnuSep01->isSeparator());
  EXPECT_EQ(w.mnuHelpLocalSQL->shortcut(), QKeySequence(Qt::Key_F1));

  for (QAction* a : {w.mnuDatabaseHome, w.mnuWorkDirChange, w.mnuExit, w.mnuTableOpen,
                     w.mnuHelpLocalSQL, w.mnuAbout}) {
    EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
  }
  EXPECT_FALSE(w.mnuTableClose->isEnabled());
  EXPECT_FALSE(w.mnuExportCsv->isEnabled());                       // nothing shown to export
  EXPECT_EQ(w.lblDefaultDriver->text().toStdString(), "PARADOX");  // connected at show
  EXPECT_EQ(w.lblDefaultDriver->toolTip().toStdString(), "Current Database Driver");
}

TEST_F(WindowTest, TabsEditorsAndButtons) {
  mainwindow::TfrmMainForm& w = start();
  ASSERT_EQ(w.PageControl1->count(), 4);
  const char* titles[] = {"Data Grid", "SQL 1", "SQL 2", "SQL 3"};
  QWidget* sheets[] = {w.TabSheet01, w.TabSheet02, w.TabSheet03, w.TabSheet04};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(w.PageControl1->tabText(i).toStdString(), titles[i]);
    EXPECT_EQ(w.PageControl1->widget(i), sheets[i]);
  }
  EXPECT_EQ(w.DBGrid1->parentWidget(), w.TabSheet01);
  QPlainTextEdit* memos[] = {w.Memo1, w.Memo2, w.Memo3};
  QPushButton* buttons[] = {w.btnSQLexec1, w.btnSQLexec2, w.btnSQLexec3};
  QWidget* panels[] = {w.pnlSQLexec1, w.pnlSQLexec2, w.pnlSQLexec3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(memos[i]->parentWidget(), sheets[i + 1]);
    EXPECT_EQ(memos[i]->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(memos[i]->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(memos[i]->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(memos[i]->font().family().toStdString(), "Courier New");
    EXPECT_EQ(buttons[i]->text().toStdString(), "Execute SQL");
    EXPECT_EQ(buttons[i]->parentWidget(), panels[i]);
    EXPECT_EQ(buttons[i]->geometry(), QRect(8, 2, 75, 20));
    EXPECT_FALSE(buttons[i]->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(panels[i]->height(), 25);
  }
}

TEST_F(WindowTest, TopLineStatusBarAndDataComponents) {
  mainwindow::TfrmMainForm& w = create();
  EXPECT_EQ(w.pnlTop->height(), 21);
  EXPECT_EQ(w.DBNavigator1->geometry(), QRect(3, 1, 200, 18));
  EXPECT_EQ(w.lblDefaultDriver->pos(), QPoint(216, 3));
  EXPECT_EQ(w.StatusBar1->height(), 19);
  EXPECT_EQ(w.StatusBar1->SimpleText(), "");
  EXPECT_EQ(w.minimumSize(), QSize(320, 260));

  // The navigator's ten buttons carry hints and stay unusable while nothing is open.
  const char* hints[] = {"First record",  "Prior record",  "Next record", "Last record",
                         "Insert record", "Delete record", "Edit record", "Post edit",
                         "Cancel edit",   "Refresh data"};
  for (int i = 0; i < data::TDBNavigator::kButtonCount; ++i) {
    QToolButton* b = w.DBNavigator1->button(data::TDBNavigator::Button(i));
    EXPECT_EQ(b->toolTip().toStdString(), hints[i]);
    EXPECT_FALSE(b->isEnabled());
  }
  EXPECT_EQ(w.DataSource1->DataSet(), w.Table1);
  EXPECT_EQ(w.DBGrid1->DataSource(), w.DataSource1);
  EXPECT_EQ(w.DBNavigator1->DataSource(), w.DataSource1);
  EXPECT_EQ(w.Database1->DatabaseName, "DBConnection");
  EXPECT_EQ(w.Database1->DriverName, "STANDARD");
  EXPECT_EQ(w.Database1->SessionName, "Default");
  EXPECT_EQ(w.Table1->DatabaseName, "DBConnection");
  EXPECT_EQ(w.Query1->DatabaseName, "DBConnection");
  EXPECT_FALSE(w.Database1->Connected());
  EXPECT_FALSE(w.Table1->Active());
  EXPECT_FALSE(w.Query1->Active());
}

TEST_F(WindowTest, OpenDialogFilter) {
  mainwindow::TfrmMainForm& w = create();
  EXPECT_EQ(w.OpenDialog1->Filter, "Paradox Tables (*.db)|*.db|dBASE Tables (*.dbf)|*.dbf");
  auto entries = w.OpenDialog1->filter_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].description, "Paradox Tables (*.db)");
  EXPECT_EQ(entries[0].patterns, std::vector<std::string>{"*.db"});
  EXPECT_EQ(entries[1].description, "dBASE Tables (*.dbf)");
  EXPECT_EQ(entries[1].patterns, std::vector<std::string>{"*.dbf"});
  EXPECT_EQ(w.OpenDialog1->FilterIndex, 1);
  // The file dialog lists table files whatever the letter case of their extension.
  EXPECT_EQ(
      app::qt_name_filters(*w.OpenDialog1),
      (QStringList{"Paradox Tables (*.db) (*.[dD][bB])", "dBASE Tables (*.dbf) (*.[dD][bB][fF])"}));
}

TEST_F(WindowTest, F1RunsTheHelpCommandFromAnywhere) {
  mainwindow::TfrmMainForm& w = start();
  QApplication::setActiveWindow(&w);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  w.PageControl1->setCurrentIndex(1);
  w.Memo1->setFocus();
  QTest::keyClick(w.Memo1, Qt::Key_F1);
  ASSERT_EQ(dialogs.opened, std::vector<std::string>{"http://localhost/localsql"});
  QTest::keyClick(w.DBGrid1, Qt::Key_F1);
  EXPECT_EQ(dialogs.opened.size(), 2u);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(text(w.Memo1), "");  // the key was not typed into the editor
}

}  // namespace
}  // namespace tessaly::testing
