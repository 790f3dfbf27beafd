#include "mainwindow/MainWindow.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "app/paths.h"
#include "help/help_commands.h"
#include "settings/default_driver.h"
#include "settings/profile_file.h"
#include "settings/settings_file.h"
#include "settings/statement_codec.h"

namespace tessaly::mainwindow {
namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

QFont tahoma() {
  return QFont("Tahoma", 8);
}

QFont courier() {
  QFont f("Courier New", 10);
  f.setStyleHint(QFont::TypeWriter);
  return f;
}

// One SQL tab: the editor above a panel with its "Execute SQL" button.
void build_sql_page(QWidget* page, QPlainTextEdit*& memo, QWidget*& panel, QPushButton*& button) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  memo = new QPlainTextEdit(page);
  memo->setFont(courier());
  memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  panel = new QWidget(page);
  panel->setFixedHeight(25);
  button = new QPushButton("Execute SQL", panel);
  button->setGeometry(8, 2, 75, 20);
  button->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
  layout->addWidget(memo, 1);
  layout->addWidget(panel);
}

std::string location_text(const std::string& dir) {
  return "[" + dir + "]";
}

}  // namespace

TfrmMainForm::TfrmMainForm(app::ModuleState& state, app::Dialogs& dialogs, QWidget* parent)
    : QMainWindow(parent),
      state_(state),
      dialogs_(dialogs),
      engine_config_path_(settings::kEngineConfigPath) {
  setObjectName("frmMainForm");
  setWindowTitle("frmMainForm");
  resize(441, 346);
  setMinimumSize(320, 260);
  setFont(tahoma());
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);

  buildMenu();
  buildTopLine();
  buildPages();
  StatusBar1 = new TStatusBar(this);
  setStatusBar(StatusBar1);

  Database1 = std::make_unique<data::TDatabase>();
  Table1 = new data::TTable(this);
  Query1 = new data::TQuery(this);
  DataSource1 = new data::TDataSource(this);
  DataSource1->setDataSet(Table1);
  DBNavigator1->setDataSource(DataSource1);
  DBGrid1->setDataSource(DataSource1);

  OpenDialog1 = std::make_unique<app::TOpenDialog>();
  OpenDialog1->Filter = "Paradox Tables (*.db)|*.db|dBASE Tables (*.dbf)|*.dbf";
  OpenDialog1->FilterIndex = 1;

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(pnlTop);
  layout->addWidget(PageControl1, 1);
  setCentralWidget(central);

  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());

  wireEvents();
  FormCreate();
}

TfrmMainForm::~TfrmMainForm() = default;

void TfrmMainForm::buildMenu() {
  MainMenu1 = menuBar();
  mnuFile = MainMenu1->addMenu("File");
  mnuDatabaseHome = mnuFile->addAction("Database at Home Dir");
  mnuWorkDirChange = mnuFile->addAction("Change Database Directory");
  mnuSep01 = mnuFile->addSeparator();
  mnuExit = mnuFile->addAction("Exit");
  mnuTables = MainMenu1->addMenu("Tables");
  mnuTableOpen = mnuTables->addAction("Open Table ...");
  mnuTableClose = mnuTables->addAction("Close Table");
  mnuTableClose->setEnabled(false);
  mnuHelp = MainMenu1->addMenu("Help");
  mnuHelpLocalSQL = mnuHelp->addAction("LocalSQL WebHelp");
  mnuHelpLocalSQL->setShortcut(QKeySequence(Qt::Key_F1));
  mnuHelpLocalSQL->setShortcutContext(Qt::WindowShortcut);
  mnuAbout = mnuHelp->addAction("About");
}

void TfrmMainForm::buildTopLine() {
  pnlTop = new QWidget(this);
  pnlTop->setFixedHeight(21);
  DBNavigator1 = new data::TDBNavigator(pnlTop);
  DBNavigator1->setGeometry(3, 1, 200, 18);
  lblDefaultDriver = new QLabel("lblDefaultDriver", pnlTop);
  lblDefaultDriver->move(216, 3);
  lblDefaultDriver->setToolTip("Current Database Driver");
  lblDefaultDriver->setFont(tahoma());
  lblDefaultDriver->setMinimumWidth(200);
}

void TfrmMainForm::buildPages() {
  PageControl1 = new QTabWidget(this);
  TabSheet01 = new QWidget(PageControl1);
  TabSheet02 = new QWidget(PageControl1);
  TabSheet03 = new QWidget(PageControl1);
  TabSheet04 = new QWidget(PageControl1);
  PageControl1->addTab(TabSheet01, "Data Grid");
  PageControl1->addTab(TabSheet02, "SQL 1");
  PageControl1->addTab(TabSheet03, "SQL 2");
  PageControl1->addTab(TabSheet04, "SQL 3");

  auto* grid_layout = new QVBoxLayout(TabSheet01);
  grid_layout->setContentsMargins(0, 0, 0, 0);
  DBGrid1 = new data::TDBGrid(TabSheet01);
  grid_layout->addWidget(DBGrid1);

  build_sql_page(TabSheet02, Memo1, pnlSQLexec1, btnSQLexec1);
  build_sql_page(TabSheet03, Memo2, pnlSQLexec2, btnSQLexec2);
  build_sql_page(TabSheet04, Memo3, pnlSQLexec3, btnSQLexec3);
  PageControl1->setCurrentIndex(0);
}

void TfrmMainForm::wireEvents() {
  connect(mnuDatabaseHome, &QAction::triggered, this, &TfrmMainForm::mnuDatabaseHomeClick);
  connect(mnuWorkDirChange, &QAction::triggered, this, &TfrmMainForm::mnuWorkDirChangeClick);
  connect(mnuExit, &QAction::triggered, this, &TfrmMainForm::mnuExitClick);
  connect(mnuTableOpen, &QAction::triggered, this, &TfrmMainForm::mnuTableOpenClick);
  connect(mnuTableClose, &QAction::triggered, this, &TfrmMainForm::mnuTableCloseClick);
  connect(mnuHelpLocalSQL, &QAction::triggered, this, &TfrmMainForm::mnuHelpLocalSQLClick);
  connect(mnuAbout, &QAction::triggered, this, &TfrmMainForm::mnuAboutClick);
  for (QPushButton* b : {btnSQLexec1, btnSQLexec2, btnSQLexec3}) {
    connect(b, &QPushButton::clicked, this, &TfrmMainForm::btnSQLexec1Click);
  }
  connect(Table1, &data::TTable::afterClose, this, &TfrmMainForm::Table1AfterClose);
}

void TfrmMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The window system's own show events (restoring a minimised window) are not a new showing.
  if (!event->spontaneous()) FormShow();
}

void TfrmMainForm::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

void TfrmMainForm::FormCreate() {
  setWindowTitle(q(app::kApplicationTitle));
  OpenDialog1->InitialDir = app::home_directory(state_.ExePath);
  OpenDialog1->Title = "Open Data Table";
  std::error_code ec;
  if (!std::filesystem::exists(state_.IniFilePath, ec)) CreateDefaultIniFile();
}

void TfrmMainForm::FormShow() {
  settings::StoredSettings stored;
  try {
    stored = settings::read_settings(state_.IniFilePath, app::home_directory(state_.ExePath));
  } catch (const settings::ProfileError&) {
    return;  // an unreadable settings file leaves the window as it is, silently
  }
  state_.WebLocation = stored.web_location;
  state_.DatabaseDir = app::normalise_directory(stored.database_dir);
  Memo1->setPlainText(q(settings::decode_statement(stored.statements[0])));
  Memo2->setPlainText(q(settings::decode_statement(stored.statements[1])));
  Memo3->setPlainText(q(settings::decode_statement(stored.statements[2])));
  PageControl1->setCurrentIndex(0);
  StatusBar1->setSimpleText(location_text(state_.DatabaseDir));
  state_.DefaultDriver = settings::lookup_default_driver(engine_config_path_);
  ConnectDatabase();
  AlignOpenDialog();
}

void TfrmMainForm::FormClose() {
  std::array<std::string, 3> texts = {Memo1->toPlainText().toStdString(),
                                      Memo2->toPlainText().toStdString(),
                                      Memo3->toPlainText().toStdString()};
  try {
    settings::write_settings(state_.IniFilePath, state_.DatabaseDir, texts);
  } catch (const settings::ProfileError&) {
    // Nothing is stored and the window closes all the same; the old file is left as it was.
  }
}

void TfrmMainForm::mnuExitClick() {
  close();
}

void TfrmMainForm::mnuHelpLocalSQLClick() {
  help::open_local_sql_help(dialogs_, state_.WebLocation, state_.LineBreak);
}

void TfrmMainForm::mnuAboutClick() {
  dialogs_.message(app::MessageKind::kInformation, app::caption_of(app::MessageKind::kInformation),
                   help::about_text(app::kApplicationTitle, state_.BuildDate, state_.LineBreak));
}

void TfrmMainForm::CreateDefaultIniFile() {
  try {
    settings::save_lines(state_.IniFilePath,
                         settings::default_file_lines(path::filename(state_.ExePath),
                                                      help::default_help_location()));
  } catch (const settings::ProfileError&) {
    // The program runs without a settings file; every read pass gives the missing-key values.
  }
}

void TfrmMainForm::AlignOpenDialog() {
  const std::string& dir = state_.DatabaseDir;
  OpenDialog1->FileName = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
  std::string driver = state_.DefaultDriver;
  std::transform(driver.begin(), driver.end(), driver.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  OpenDialog1->FilterIndex = driver == "DBASE" ? 2 : 1;
}

// The handlers below belong to the data-access code; they are wired to their commands already.
void TfrmMainForm::ConnectDatabase() {
  // Connecting Database1 to DatabaseDir comes with the data-access work.
}

void TfrmMainForm::mnuDatabaseHomeClick() {
  // Switching back to the home directory comes with the data-access work.
}

void TfrmMainForm::mnuWorkDirChangeClick() {
  // Choosing another database directory comes with the data-access work.
}

void TfrmMainForm::mnuTableOpenClick() {
  // Opening a table file into the grid comes with the data-access work.
}

void TfrmMainForm::mnuTableCloseClick() {
  // Closing the open table comes with the data-access work.
}

void TfrmMainForm::btnSQLexec1Click() {
  // Running the showing tab's statement comes with the data-access work.
}

void TfrmMainForm::Table1AfterClose() {
  // Updating the menu and status bar after the table closes comes with the data-access work.
}

}  // namespace tessaly::mainwindow
