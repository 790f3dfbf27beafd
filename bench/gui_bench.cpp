// The window under load, headless (QT_QPA_PLATFORM=offscreen): how long from "Execute SQL" on a
// statement over a large table to the first screen of rows, how long from Cancel to the window
// answering again, and how much memory the navigator's Last takes on a result of every row.
// Usage: gui_bench [ROWS] (default 1000000); the table is made in a temporary folder.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/application.h"
#include "app/dialogs.h"
#include "app/module_state.h"
#include "mainwindow/MainWindow.h"
#include "tessaly/table.h"

namespace {

// Answers every dialog as the default button would and prints messages, so a run never waits.
class QuietDialogs : public tessaly::app::Dialogs {
 public:
  void message(tessaly::app::MessageKind, const std::string&, const std::string& text) override {
    std::fprintf(stderr, "message: %s\n", text.c_str());
  }
  bool confirm(const std::string&) override { return true; }
  tessaly::app::Answer ask(const std::string&) override { return tessaly::app::Answer::kYes; }
  std::optional<std::string> input(const std::string&, const std::string&,
                                   const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::string> password(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  bool open_file(tessaly::app::TOpenDialog&) override { return false; }
  std::optional<std::string> save_file(const std::string&, const std::string&,
                                       const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::string> memo(const std::string&, const std::string&, bool) override {
    return std::nullopt;
  }
  bool shell_open(const std::string&) override { return false; }
};

// Peak and current resident memory of the process in KB (Linux /proc).
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

double seconds_since(const QElapsedTimer& t) {
  return static_cast<double>(t.nsecsElapsed()) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  tessaly::app::TApplication app(argc, argv);
  app.setTitle(tessaly::app::kApplicationTitle);
  QuietDialogs dialogs;
  app.setDialogs(&dialogs);

  namespace fs = std::filesystem;
  const fs::path home =
      fs::temp_directory_path() / ("tessaly-gui-bench-" + std::to_string(getpid()));
  fs::create_directories(home);
  {
    using namespace tessaly;
    const std::string file = (home / "big.dbf").string();
    create_table(file, Schema({Field{"ID", FieldType::kNumeric, 10, 0},
                               Field{"GRP", FieldType::kNumeric, 4, 0}}));
    auto table = open_table(file);
    table->begin();
    for (long i = 1; i <= rows; ++i)
      table->insert(Row{Value::integer(i), Value::integer(i % 1000)});
    table->commit();
  }

  tessaly::app::ModuleState state;
  state.initialize((home / "tessaly").string());
  tessaly::mainwindow::TfrmMainForm window(state, dialogs);
  window.setEngineConfigPath((home / "engine.ini").string());
  window.show();
  auto execute = [&](const char* sql) {
    window.Memo1->setPlainText(sql);
    window.PageControl1->setCurrentIndex(1);
    window.btnSQLexec1->click();
  };

  std::printf("rows: %ld\n", rows);
  QElapsedTimer t;
  t.start();
  execute("SELECT ID, GRP FROM \"big.dbf\" WHERE GRP = 7 ORDER BY ID DESC");
  std::printf("execute to first screen (WHERE + ORDER BY): %.3f s, %lld rows shown\n",
              seconds_since(t), static_cast<long long>(window.Query1->RowsKnown()));

  // Cancel once the work has run for a while; the time until the window answers again.
  QElapsedTimer since_cancel;
  QTimer::singleShot(1000, &window, [&] {
    since_cancel.start();
    window.Busy->cancel();
  });
  execute("SELECT COUNT(*) FROM \"big.dbf\" a, \"big.dbf\" b WHERE a.ID = b.GRP + 5000000");
  std::printf("cancel to window answering: %.3f s\n", seconds_since(since_cancel));

  execute("SELECT ID, GRP FROM \"big.dbf\"");
  const long before = status_kb("VmRSS:");
  t.restart();
  window.DBNavigator1->BtnClick(tessaly::data::TDBNavigator::kLast);
  std::printf("Last on %lld rows: %.3f s, rows held in memory %zu, resident %ld KB -> %ld KB\n",
              static_cast<long long>(window.Query1->RowsKnown()), seconds_since(t),
              window.Query1->RowsInMemory(), before, status_kb("VmRSS:"));
  window.close();
  fs::remove_all(home);
  return 0;
}
