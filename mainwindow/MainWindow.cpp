#include "mainwindow/MainWindow.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "app/application.h"
#include "app/paths.h"
#include "data/csv_export.h"
#include "data/dataset_model.h"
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

// A directory followed by its delimiter, as a file name with an empty name part ("/" stays "/").
std::string with_delimiter(const std::string& dir) {
  return (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
}

// An editor's text as a statement: characters with codes 0 to 32 dropped from both ends.
std::string trim_statement(const std::string& text) {
  auto is_blank = [](unsigned char c) { return c <= ' '; };
  size_t first = 0;
  while (first < text.size() && is_blank(text[first])) ++first;
  size_t last = text.size();
  while (last > first && is_blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// The editor's line breaks written as the message's own, so every line of a message box ends
// alike.
std::string with_line_break(const std::string& text, const std::string& line_break) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      out += line_break;
    else
      out += text[i];
  }
  return out;
}

// The driver a chosen table file calls for: its extension, in any letter case.
std::string driver_of(const std::string& file) {
  std::string ext = path::extension(file);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".dbf" ? "DBASE" : "PARADOX";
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
  Busy = new BusyRunner(StatusBar1, this);
  btnWarnings = new QPushButton(StatusBar1);
  btnWarnings->setFlat(true);
  btnWarnings->setFocusPolicy(Qt::NoFocus);
  btnWarnings->setCursor(Qt::PointingHandCursor);
  btnWarnings->setToolTip("Show what was found wrong in the rows read");
  btnWarnings->hide();
  StatusBar1->addPermanentWidget(btnWarnings);
  warnings_timer_ = new QTimer(this);
  warnings_timer_->setSingleShot(true);
  warnings_timer_->setInterval(150);
  connect(warnings_timer_, &QTimer::timeout, this, &TfrmMainForm::updateWarnings);

  Database1 = std::make_unique<data::TDatabase>();
  Table1 = new data::TTable(this);
  Query1 = new data::TQuery(this);
  DataSource1 = new data::TDataSource(this);
  Table1->setDatabase(Database1.get());
  Query1->setDatabase(Database1.get());
  // An encrypted Paradox table's password goes from the prompt straight to the engine.
  // Asked from the worker that opens the table, answered on the GUI thread.
  Database1->OnPassword = [this](const std::string& table_path) {
    std::optional<std::string> answer;
    auto ask = [&] {
      answer = dialogs_.password("Enter password",
                                 "Password for table " + path::filename(table_path) + ":");
    };
    if (QThread::currentThread() == thread())
      ask();
    else
      QMetaObject::invokeMethod(this, ask, Qt::BlockingQueuedConnection);
    return answer;
  };
  Database1->OnLongWork = [this](const std::string& what, const std::function<void()>& work) {
    Busy->run(what, work);
  };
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
  // "&" marks each item's mnemonic: Alt+letter opens a menu, the letter then picks the item.
  mnuFile = MainMenu1->addMenu("&File");
  mnuDatabaseHome = mnuFile->addAction("Database at &Home Dir");
  mnuWorkDirChange = mnuFile->addAction("&Change Database Directory");
  mnuExportCsv = mnuFile->addAction("&Export to CSV...");
  mnuExportCsv->setEnabled(false);
  mnuSep01 = mnuFile->addSeparator();
  mnuExit = mnuFile->addAction("E&xit");
  mnuTables = MainMenu1->addMenu("&Tables");
  mnuTableOpen = mnuTables->addAction("&Open Table ...");
  mnuTableClose = mnuTables->addAction("&Close Table");
  mnuTableClose->setEnabled(false);
  mnuHelp = MainMenu1->addMenu("&Help");
  mnuHelpLocalSQL = mnuHelp->addAction("LocalSQL &WebHelp");
  mnuHelpLocalSQL->setShortcut(QKeySequence(Qt::Key_F1));
  mnuHelpLocalSQL->setShortcutContext(Qt::WindowShortcut);
  mnuAbout = mnuHelp->addAction("&About");

  // Keys that reach the menu and the tabs from anywhere in the window.
  auto window_key = [this](const QList<QKeySequence>& keys, auto slot) {
    auto* a = new QAction(this);
    a->setShortcuts(keys);
    a->setShortcutContext(Qt::WindowShortcut);
    addAction(a);
    connect(a, &QAction::triggered, this, slot);
    return a;
  };
  window_key({QKeySequence(Qt::Key_F10)},
             [this] { MainMenu1->setActiveAction(mnuFile->menuAction()); });
  window_key({QKeySequence(Qt::CTRL | Qt::Key_Tab)}, [this] {
    PageControl1->setCurrentIndex((PageControl1->currentIndex() + 1) % PageControl1->count());
  });
  window_key(
      {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_Backtab)},
      [this] {
        const int n = PageControl1->count();
        PageControl1->setCurrentIndex((PageControl1->currentIndex() + n - 1) % n);
      });
  // Runs the statement of the SQL tab showing; on the grid tab F9 does nothing and Ctrl+Enter
  // opens the current cell's memo.
  window_key({QKeySequence(Qt::Key_F9)}, [this] {
    if (PageControl1->currentIndex() > 0) btnSQLexec1Click();
  });
  window_key({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)},
             [this] {
               if (PageControl1->currentIndex() > 0) return btnSQLexec1Click();
               const QModelIndex at = DBGrid1->currentIndex();
               if (at.isValid() && DBGrid1->memoColumn(at.column()))
                 openMemo(at.row(), at.column());
             });
  window_key({QKeySequence(Qt::CTRL | Qt::Key_F)}, [this] {
    if (PageControl1->currentIndex() == 0) findInColumn();
  });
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
  connect(mnuExportCsv, &QAction::triggered, this, &TfrmMainForm::mnuExportCsvClick);
  connect(DataSource1, &data::TDataSource::dataChanged, this, [this] {
    data::TDataSet* d = DataSource1->DataSet();
    mnuExportCsv->setEnabled(d && d->Active());
  });
  DBGrid1->OnSortRequest = [this](int column) { sortByColumn(column); };
  // Rows are read as they are shown: the count is taken again once the grid has drawn them.
  auto recount = [this] { warnings_timer_->start(); };
  connect(DataSource1, &data::TDataSource::dataChanged, this, recount);
  connect(DataSource1, &data::TDataSource::recordsChanged, this, recount);
  connect(DataSource1, &data::TDataSource::recordMoved, this, recount);
  connect(DBGrid1->dataModel(), &QAbstractItemModel::rowsInserted, this, recount);
  connect(DBGrid1->verticalScrollBar(), &QScrollBar::valueChanged, this, recount);
  connect(btnWarnings, &QPushButton::clicked, this, [this] {
    data::TDataSet* d = DataSource1->DataSet();
    if (!d || !d->Active()) return;
    std::string text = d == Table1 ? "Table " + Table1->TableName + ":" : "Result:";
    for (const std::string& w : d->Warnings()) text += state_.LineBreak + w;
    dialogs_.message(app::MessageKind::kWarning, app::caption_of(app::MessageKind::kWarning), text);
  });
  DBGrid1->OnOpenMemo = [this](int row, int column) { openMemo(row, column); };
  connect(mnuExit, &QAction::triggered, this, &TfrmMainForm::mnuExitClick);
  connect(mnuTableOpen, &QAction::triggered, this, &TfrmMainForm::mnuTableOpenClick);
  connect(mnuTableClose, &QAction::triggered, this, &TfrmMainForm::mnuTableCloseClick);
  connect(mnuHelpLocalSQL, &QAction::triggered, this, &TfrmMainForm::mnuHelpLocalSQLClick);
  connect(mnuAbout, &QAction::triggered, this, &TfrmMainForm::mnuAboutClick);
  for (QPushButton* b : {btnSQLexec1, btnSQLexec2, btnSQLexec3}) {
    connect(b, &QPushButton::clicked, this, &TfrmMainForm::btnSQLexec1Click);
  }
  connect(Table1, &data::TTable::afterClose, this, &TfrmMainForm::Table1AfterClose);
  // Rows that fail to read while the user scrolls end the result where they are.
  // Both are failures no handler expects, so they read as the default error report does.
  connect(DBGrid1->dataModel(), &data::DataSetModel::fetchFailed, this, [this](const QString& m) {
    dialogs_.message(app::MessageKind::kError, app::kApplicationTitle,
                     app::error_report_text(m.toStdString()));
  });
  // A post, delete or move that the engine refuses: the changes stay and the user is told why.
  connect(DataSource1, &data::TDataSource::failed, this, [this](const QString& m) {
    dialogs_.message(app::MessageKind::kError, app::kApplicationTitle,
                     app::error_report_text(m.toStdString()));
  });
  DBNavigator1->ConfirmDelete = [this](const std::string& question) {
    return dialogs_.confirm(question);
  };
  connect(Busy, &BusyRunner::busyChanged, this, &TfrmMainForm::busyChanged);
  using B = data::TDBNavigator::Button;
  DBNavigator1->BeforeAction = [this](B b) {
    if (b != B::kCancel) return DBGrid1->commitEditing();
    DBGrid1->discardEditing();
    return true;
  };
  DBGrid1->OnNavigate = [this](B b) { DBNavigator1->BtnClick(b); };
}

void TfrmMainForm::rememberColumns() {
  if (DataSource1->DataSet() != Table1 || !Table1->Active()) return;
  std::vector<int> widths;
  for (int c = 0; c < static_cast<int>(Table1->Fields().size()); ++c)
    widths.push_back(DBGrid1->columnWidth(c));
  column_widths_[Table1->TableName] = widths;
}

void TfrmMainForm::restoreColumns() {
  std::vector<int> widths;
  if (auto it = column_widths_.find(Table1->TableName); it != column_widths_.end()) {
    widths = it->second;
  } else {
    try {
      widths = settings::read_column_widths(state_.IniFilePath, Table1->TableName);
    } catch (const settings::ProfileError&) {
      // The fitted widths stay.
    }
  }
  // Widths of a table whose fields have changed since mean nothing.
  if (widths.size() != Table1->Fields().size()) return;
  for (int c = 0; c < static_cast<int>(widths.size()); ++c)
    if (widths[c] > 0) DBGrid1->setColumnWidth(c, widths[c]);
}

bool TfrmMainForm::settleChanges() {
  data::TDataSet* d = DataSource1->DataSet();
  if (!d || !d->Active()) return true;
  rememberColumns();
  if (!DBGrid1->commitEditing()) return false;
  if (d->State() == data::DataSetState::kBrowse) return true;
  if (!d->Modified()) {
    d->Cancel();
    return true;
  }
  switch (dialogs_.ask("Post changes to the current record?")) {
    case app::Answer::kYes:
      try {
        d->Post();
      } catch (const std::exception& e) {
        DataSource1->reportError(e.what());
        return false;
      }
      return true;
    case app::Answer::kNo:
      d->Cancel();
      return true;
    case app::Answer::kCancel:
      break;
  }
  return false;
}

void TfrmMainForm::busyChanged(bool busy) {
  if (busy) {
    focus_before_busy_ = focusWidget();
    MainMenu1->setEnabled(false);
    centralWidget()->setEnabled(false);
    return;
  }
  MainMenu1->setEnabled(true);
  centralWidget()->setEnabled(true);
  warnings_timer_->start();  // the work may have read rows
  if (focus_before_busy_) focus_before_busy_->setFocus();
  focus_before_busy_ = nullptr;
  // A result whose reading was cancelled shows fewer rows than it has: say so.
  QTimer::singleShot(0, this, [this] {
    if (DataSource1->DataSet() == Query1 && Query1->Active() && Query1->CutShort())
      StatusBar1->setSimpleText(location_text(state_.DatabaseDir) +
                                ": < SQL > (reading cancelled after " +
                                std::to_string(Query1->RowsKnown()) + " rows)");
    if (close_after_busy_) {
      close_after_busy_ = false;
      close();
    }
  });
}

void TfrmMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The window system's own show events (restoring a minimised window) are not a new showing.
  if (!event->spontaneous()) FormShow();
}

void TfrmMainForm::closeEvent(QCloseEvent* event) {
  if (Busy->busy()) {
    // The work stops first; the window closes once it has.
    close_after_busy_ = true;
    Busy->cancel();
    event->ignore();
    return;
  }
  if (!settleChanges()) {
    event->ignore();
    return;
  }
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
  try {
    const settings::WindowLayout layout = settings::read_layout(state_.IniFilePath);
    if (layout.geometry) {
      const auto& g = *layout.geometry;
      setGeometry(g[0], g[1], std::max(g[2], minimumWidth()), std::max(g[3], minimumHeight()));
    }
    if (layout.maximized) setWindowState(windowState() | Qt::WindowMaximized);
  } catch (const settings::ProfileError&) {
    // The window keeps its place; the read pass above has read the file already.
  }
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
    // Where the window was and how its columns were, after what the settings must hold.
    rememberColumns();
    settings::WindowLayout layout;
    const QRect g = normalGeometry();
    layout.geometry = std::array<int, 4>{g.x(), g.y(), g.width(), g.height()};
    layout.maximized = isMaximized();
    layout.column_widths = column_widths_;
    settings::write_layout(state_.IniFilePath, layout);
  } catch (const settings::ProfileError&) {
    // Nothing more is stored and the window closes all the same.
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
  OpenDialog1->FileName = with_delimiter(dir);
  std::string driver = state_.DefaultDriver;
  std::transform(driver.begin(), driver.end(), driver.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  OpenDialog1->FilterIndex = driver == "DBASE" ? 2 : 1;
}

void TfrmMainForm::ConnectDatabase() {
  if (Database1->Connected()) Database1->Close();
  state_.DatabaseDir = app::normalise_directory(state_.DatabaseDir);
  Database1->Params = {"PATH=" + state_.DatabaseDir, "DEFAULT DRIVER=" + state_.DefaultDriver};
  try {
    Database1->Open();
  } catch (const std::exception& e) {
    dialogs_.message(app::MessageKind::kError, app::caption_of(app::MessageKind::kError), e.what());
    lblDefaultDriver->setText("");
    StatusBar1->setSimpleText("");
    return;
  }
  OpenDialog1->InitialDir = state_.DatabaseDir;
  AlignOpenDialog();
  lblDefaultDriver->setText(q(state_.DefaultDriver));
  StatusBar1->setSimpleText(location_text(state_.DatabaseDir));
}

void TfrmMainForm::mnuDatabaseHomeClick() {
  std::string home = app::home_directory(state_.ExePath);
  if (state_.DatabaseDir == home) return;
  if (!settleChanges()) return;
  state_.DatabaseDir = home;
  OpenDialog1->FileName = with_delimiter(state_.DatabaseDir);
  ConnectDatabase();
}

void TfrmMainForm::mnuWorkDirChangeClick() {
  if (!settleChanges()) return;
  std::optional<std::string> answer =
      dialogs_.input("Change Database Directory",
                     "Add subdirectory or type existing directory:", state_.DatabaseDir);
  if (!answer) return;
  const std::string entered = app::normalise_directory(*answer);
  namespace fs = std::filesystem;
  std::error_code ec;
  // One level only: a missing parent leaves the directory missing, and the warning says so.
  if (!fs::is_directory(entered, ec)) fs::create_directory(entered, ec);
  if (fs::is_directory(entered, ec)) {
    state_.DatabaseDir = entered;
    ConnectDatabase();
    AlignOpenDialog();
  } else {
    dialogs_.message(app::MessageKind::kWarning, app::caption_of(app::MessageKind::kWarning),
                     "Could note create directory:" + state_.LineBreak + "[" + entered + "]");
  }
}

void TfrmMainForm::mnuTableOpenClick() {
  if (!settleChanges()) return;
  // The dialog opens in its initial directory, with the last chosen table preselected.
  OpenDialog1->FileName = path::filename(OpenDialog1->FileName);
  if (!OpenDialog1->Execute(dialogs_)) return;
  const std::string chosen = OpenDialog1->FileName;
  const std::string name = path::filename(chosen);
  const std::string driver = driver_of(chosen);
  const std::string dir = path::directory(chosen);
  if (dir != state_.DatabaseDir || driver != state_.DefaultDriver) {
    state_.DatabaseDir = dir;
    state_.DefaultDriver = driver;
    ConnectDatabase();
  }
  if (Table1->Active()) Table1->Close();
  Table1->TableName = name;
  // A code page picked for a table stays with it for the session: opening it again with
  // "As the table says" reads it as before.
  if (OpenDialog1->CodePage != 0) table_codepages_[chosen] = OpenDialog1->CodePage;
  auto picked = table_codepages_.find(chosen);
  Table1->CodePage = picked != table_codepages_.end() ? picked->second : 0;
  // Even after a failed connection: the table connects by itself, and whatever fails here is
  // the default error report's.
  Table1->Open();
  DataSource1->setDataSet(Table1);
  PageControl1->setCurrentIndex(0);
  std::string status = location_text(state_.DatabaseDir) + ": " + Table1->TableName;
  const Table* opened = Table1->engineTable();
  if (opened->read_only()) {
    const std::string why = opened->read_only_reason();
    status += "  (read-only" + (why.empty() ? std::string() : ": " + why) + ")";
  }
  StatusBar1->setSimpleText(status);
  mnuTableClose->setEnabled(true);
  restoreColumns();
  // What the engine found wrong with the table is told once per table and run, not at every
  // opening.
  const std::vector<std::string> warnings = opened->warnings();
  if (!warnings.empty() && warned_tables_.insert(opened->path()).second) {
    std::string text = "Table " + Table1->TableName + ":";
    for (const std::string& w : warnings) text += state_.LineBreak + w;
    dialogs_.message(app::MessageKind::kWarning, app::caption_of(app::MessageKind::kWarning), text);
  }
}

void TfrmMainForm::mnuTableCloseClick() {
  if (!settleChanges()) return;
  Table1->Close();
}

void TfrmMainForm::btnSQLexec1Click() {
  if (!settleChanges()) return;
  if (Table1->Active()) Table1->Close();
  switch (PageControl1->currentIndex()) {
    case 1:
      state_.SqlText = trim_statement(Memo1->toPlainText().toStdString());
      break;
    case 2:
      state_.SqlText = trim_statement(Memo2->toPlainText().toStdString());
      break;
    case 3:
      state_.SqlText = trim_statement(Memo3->toPlainText().toStdString());
      break;
    default:
      break;  // the statement of the last run stays
  }
  if (Query1->Active()) Query1->Close();
  Query1->SQL = state_.SqlText;
  try {
    Query1->Open();
  } catch (const data::ENoResultSet&) {
    dialogs_.message(app::MessageKind::kInformation,
                     app::caption_of(app::MessageKind::kInformation),
                     "SQL procedure without display data.");
    const int64_t n = Query1->RowsAffected();
    StatusBar1->setSimpleText(location_text(state_.DatabaseDir) + ": " + std::to_string(n) +
                              (n == 1 ? " row" : " rows") + " changed");
    return;
  } catch (const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e);
        err && err->code() == ErrorCode::kCancelled) {
      // Asked for by the user, so no message: a cancelled write changed nothing.
      StatusBar1->setSimpleText(location_text(state_.DatabaseDir) + ": statement cancelled");
      return;
    }
    const std::string& br = state_.LineBreak;
    dialogs_.message(app::MessageKind::kError, app::caption_of(app::MessageKind::kError),
                     "SQL execution error:" + br + e.what() + br + "===========" + br +
                         "SQL Statement:" + br + with_line_break(state_.SqlText, br));
    return;
  }
  DataSource1->setDataSet(Query1);
  PageControl1->setCurrentIndex(0);
  StatusBar1->setSimpleText(location_text(state_.DatabaseDir) + ": < SQL >");
}

void TfrmMainForm::Table1AfterClose() {
  mnuTableClose->setEnabled(false);
  StatusBar1->setSimpleText(location_text(state_.DatabaseDir));
}

}  // namespace tessaly::mainwindow

namespace tessaly::mainwindow {
namespace {

bool cancelled(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err && err->code() == ErrorCode::kCancelled;
}

// Binary contents as a hex dump: offset, sixteen bytes, and those of them that are printable.
std::string hex_dump(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 16) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "%08zx  ", at);
    out += offset;
    std::string shown;
    for (size_t i = at; i < at + 16; ++i) {
      if (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
        out += ' ';
        shown += (b >= 32 && b < 127) ? static_cast<char>(b) : '.';
      } else {
        out += "   ";
      }
    }
    out += " " + shown + "\n";
  }
  return out;
}

// A memo's line breaks as the editor holds them (LF), and back.
std::string to_editor_breaks(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

std::string to_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

void TfrmMainForm::updateWarnings() {
  data::TDataSet* d = DataSource1->DataSet();
  const size_t n = d && d->Active() && !Busy->busy() ? d->Warnings().size() : 0;
  btnWarnings->setVisible(n > 0);
  btnWarnings->setText(n == 1 ? QStringLiteral("1 warning") : QStringLiteral("%1 warnings").arg(n));
}

void TfrmMainForm::sortByColumn(int column) {
  data::TDataSet* d = DataSource1->DataSet();
  if (!d || !d->Active() || Busy->busy() || !DBGrid1->commitEditing()) return;
  if (!d->CanSort()) {
    StatusBar1->showMessage("A result is ordered by the ORDER BY of its statement", 5000);
    return;
  }
  const bool descending = d->SortField() == column && !d->SortDescending();
  try {
    d->SortBy(column, descending);
  } catch (const std::exception& e) {
    if (!cancelled(e)) DataSource1->reportError(e.what());  // stopped on request: nothing to say
  }
  DBGrid1->showSortIndicator();
}

void TfrmMainForm::openMemo(int row, int column) {
  data::TDataSet* d = DataSource1->DataSet();
  if (!d || !d->Active() || Busy->busy() || row < 0 || row >= d->RowsKnown() || column < 0 ||
      column >= static_cast<int>(d->Fields().size()))
    return;
  if (!DBGrid1->commitEditing()) return;
  const ResultColumn field = d->Fields()[column];
  const Row& values = d->RowAt(row);
  const Value value = column < static_cast<int>(values.size()) ? values[column] : Value();
  const bool binary =
      value.kind() == Value::Kind::kBytes || value_kind_of(field.type) == Value::Kind::kBytes;
  const bool editable = !binary && d->CanModifyField(column);
  const std::string stored = value.is_null() ? std::string() : value.as_text();
  const bool crlf = stored.find("\r\n") != std::string::npos;
  const std::string shown = binary ? hex_dump(value.as_bytes()) : to_editor_breaks(stored);
  const std::string caption =
      field.name + " - record " + std::to_string(row + 1) + (editable ? "" : " (read-only)");
  const std::optional<std::string> answer = dialogs_.memo(caption, shown, editable);
  if (!answer || !editable || *answer == shown) return;
  try {
    d->MoveTo(row);
    d->SetFieldText(column, crlf ? to_crlf(*answer) : *answer);
    d->Post();
  } catch (const std::exception& e) {
    // The text stays in the row, being changed, to be posted once mended.
    DataSource1->reportError(e.what());
  }
}

void TfrmMainForm::mnuExportCsvClick() {
  data::TDataSet* d = DataSource1->DataSet();
  if (!d || !d->Active() || Busy->busy() || !settleChanges()) return;
  std::string name = "result";
  if (d == Table1) {
    name = Table1->TableName;
    const std::string ext = path::extension(name);
    name.resize(name.size() - ext.size());
  }
  const std::optional<std::string> file = dialogs_.save_file(
      "Export to CSV", with_delimiter(state_.DatabaseDir) + name + ".csv", "CSV files (*.csv)");
  if (!file) return;
  // A table, or a result read to its end, says how many rows there are to go.
  const std::string how_many =
      d->CanFetchMore()
          ? std::string()
          : QLocale().toString(static_cast<qlonglong>(d->RowsKnown())).toStdString() + " rows ";
  int64_t rows = 0;
  try {
    Busy->run("Exporting " + how_many + "to " + path::filename(*file), [&] {
      rows = data::export_csv(*file, d->Fields(), [&](const std::function<void(const Row&)>& put) {
        d->ReadRows(0, std::numeric_limits<int64_t>::max(), [&](int64_t, const Row& r) {
          put(r);
          return true;
        });
      });
    });
  } catch (const std::exception& e) {
    if (cancelled(e)) {
      StatusBar1->showMessage("Export cancelled: no file was written", 5000);
      return;
    }
    dialogs_.message(app::MessageKind::kError, app::caption_of(app::MessageKind::kError),
                     "Export to CSV failed:" + state_.LineBreak + e.what());
    return;
  }
  StatusBar1->showMessage(QString("%1 rows exported to %2")
                              .arg(QLocale().toString(static_cast<qlonglong>(rows)))
                              .arg(QString::fromStdString(*file)),
                          5000);
}

void TfrmMainForm::findInColumn() {
  data::TDataSet* d = DataSource1->DataSet();
  if (!d || !d->Active() || Busy->busy() || !DBGrid1->commitEditing()) return;
  const int column = std::max(DBGrid1->currentIndex().column(), 0);
  if (column >= static_cast<int>(d->Fields().size())) return;
  const ResultColumn field = d->Fields()[column];
  const std::optional<std::string> wanted =
      dialogs_.input("Find", "Find in column " + field.name + ":", last_find_);
  if (!wanted || wanted->empty()) return;
  last_find_ = *wanted;
  const QString needle = QString::fromStdString(*wanted);
  const int64_t start = d->RecNo() + 1;
  int64_t found = -1;
  bool wrapped = false;
  auto match = [&](int64_t row, const Row& values) {
    if (column >= static_cast<int>(values.size()) ||
        !data::display_text(values[column], field).contains(needle, Qt::CaseInsensitive))
      return true;
    found = row;
    return false;
  };
  try {
    Busy->run("Finding \"" + *wanted + "\"", [&] {
      d->ReadRows(start, std::numeric_limits<int64_t>::max(), match);
      if (found < 0 && start > 0) {
        wrapped = true;
        d->ReadRows(0, start, match);
      }
    });
  } catch (const std::exception& e) {
    if (!cancelled(e)) DataSource1->reportError(e.what());
    return;
  }
  if (found < 0) {
    dialogs_.message(app::MessageKind::kInformation,
                     app::caption_of(app::MessageKind::kInformation),
                     "\"" + *wanted + "\" was not found in column " + field.name + ".");
    return;
  }
  try {
    // A result row not read yet is read first.
    if (found >= d->RowsKnown() && d->CanFetchMore()) d->FetchMore(found + 1 - d->RowsKnown());
    d->MoveTo(found);
  } catch (const std::exception& e) {
    DataSource1->reportError(e.what());
    return;
  }
  DBGrid1->setCurrentIndex(DBGrid1->model()->index(static_cast<int>(d->RecNo()), column));
  if (wrapped)
    dialogs_.message(app::MessageKind::kInformation,
                     app::caption_of(app::MessageKind::kInformation),
                     "The end was reached: found going on from the top.");
}

}  // namespace tessaly::mainwindow
