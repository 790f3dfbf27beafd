// The program's only window: its menu, navigator line, four tabs (a data grid and three SQL
// editors) and status bar, with the handlers that every command runs through.
#pragma once

#include <QMainWindow>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/module_state.h"
#include "app/open_dialog.h"
#include "data/components.h"
#include "data/db_controls.h"
#include "mainwindow/busy_runner.h"
#include "mainwindow/status_bar.h"

class QAction;
class QLabel;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace tessaly::mainwindow {

class TfrmMainForm : public QMainWindow {
  Q_OBJECT
 public:
  // The window works on `state` and shows its dialogs through `dialogs`; both outlive it.
  // Creating the window runs FormCreate.
  TfrmMainForm(app::ModuleState& state, app::Dialogs& dialogs, QWidget* parent = nullptr);
  ~TfrmMainForm() override;

  // Where the engine's configuration is looked up (the machine-wide file unless a test says
  // otherwise).
  void setEngineConfigPath(const std::string& path) { engine_config_path_ = path; }

  // The components, in the order the form declares them.
  QMenuBar* MainMenu1;
  QMenu* mnuFile;
  QAction* mnuDatabaseHome;
  QAction* mnuWorkDirChange;
  QAction* mnuExportCsv;
  QAction* mnuSep01;
  QAction* mnuExit;
  QMenu* mnuTables;
  QAction* mnuTableOpen;
  QAction* mnuTableClose;
  QMenu* mnuHelp;
  QAction* mnuHelpLocalSQL;
  QAction* mnuAbout;
  QWidget* pnlTop;
  data::TDBNavigator* DBNavigator1;
  TStatusBar* StatusBar1;
  QTabWidget* PageControl1;
  QWidget* TabSheet01;
  QWidget* TabSheet02;
  QWidget* TabSheet03;
  QWidget* TabSheet04;
  data::TDBGrid* DBGrid1;
  QWidget* pnlSQLexec1;
  QPushButton* btnSQLexec1;
  QPlainTextEdit* Memo1;
  QWidget* pnlSQLexec2;
  QPushButton* btnSQLexec2;
  QPlainTextEdit* Memo2;
  QWidget* pnlSQLexec3;
  QPushButton* btnSQLexec3;
  QPlainTextEdit* Memo3;
  std::unique_ptr<data::TDatabase> Database1;
  data::TTable* Table1;
  data::TQuery* Query1;
  data::TDataSource* DataSource1;
  std::unique_ptr<app::TOpenDialog> OpenDialog1;
  QLabel* lblDefaultDriver;
  // Runs the engine's long work off the GUI thread, with its progress line and Cancel button.
  BusyRunner* Busy;
  // "N warnings" in the status bar while the rows read so far gave any; a click shows them.
  QPushButton* btnWarnings;
  // Counts the shown dataset's warnings again (after rows were read).
  void updateWarnings();

 public slots:
  void FormCreate();
  void FormShow();
  void FormClose();
  void mnuDatabaseHomeClick();
  void mnuWorkDirChangeClick();
  void mnuExitClick();
  void mnuTableOpenClick();
  void mnuTableCloseClick();
  void mnuHelpLocalSQLClick();
  void mnuAboutClick();
  void btnSQLexec1Click();
  void Table1AfterClose();
  // Writes the rows shown (table or result, in the order shown) to a CSV file the user picks.
  void mnuExportCsvClick();
  // Orders the rows shown by `column`; the same column again reverses the order.
  void sortByColumn(int column);
  // Shows the whole value of a cell of a memo or binary field, a text memo of a table that may
  // be changed for editing.
  void openMemo(int row, int column);
  // Asks for a text and moves to the next row below the current one whose value in the current
  // column holds it (letter case aside), going on from the top when the end is reached.
  void findInColumn();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void ConnectDatabase();
  void CreateDefaultIniFile();
  // Points the open dialog at the database directory and the default driver's filter.
  void AlignOpenDialog();

  // Work began or ended: what would conflict with it is disabled meanwhile, so no click waits
  // to fire afterwards.
  void busyChanged(bool busy);
  // Before a command that closes the shown dataset: a row with changes not yet posted is posted
  // (Yes), dropped (No) or kept with the command stopped (Cancel, or a post that fails). True
  // when the command may go on.
  bool settleChanges();

  void buildMenu();
  void buildTopLine();
  void buildPages();
  void wireEvents();

  app::ModuleState& state_;
  app::Dialogs& dialogs_;
  std::string engine_config_path_;
  QWidget* focus_before_busy_ = nullptr;
  std::set<std::string> warned_tables_;         // tables whose warnings were shown
  std::map<std::string, int> table_codepages_;  // code pages picked in the open dialog, by file
  // Grid column widths of the tables shown this run, stored at close.
  std::map<std::string, std::vector<int>> column_widths_;
  // Keeps the grid's column widths of the open table, before it closes.
  void rememberColumns();
  // Gives the open table the widths it had last time.
  void restoreColumns();
  bool close_after_busy_ = false;
  std::string last_find_;
  QTimer* warnings_timer_ = nullptr;
};

}  // namespace tessaly::mainwindow
