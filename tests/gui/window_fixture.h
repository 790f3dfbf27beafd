// A main window on a pretend executable in a temporary folder, with dialogs the test answers.
#pragma once

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <fstream>
#include <memory>

#include "app/application.h"
#include "common/temp_dir.h"
#include "fake_dialogs.h"
#include "mainwindow/MainWindow.h"

namespace tessaly::testing {

class WindowTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string home = dir.path();
  app::ModuleState state;
  FakeDialogs dialogs;
  std::unique_ptr<mainwindow::TfrmMainForm> window;

  void SetUp() override {
    state.initialize(home + "/tessaly");
    app::TApplication::instance()->setDialogs(&dialogs);
  }
  void TearDown() override { app::TApplication::instance()->setDialogs(nullptr); }

  // Creates the window (FormCreate) without showing it.
  mainwindow::TfrmMainForm& create() {
    window = std::make_unique<mainwindow::TfrmMainForm>(state, dialogs);
    window->setEngineConfigPath(dir.file("engine.ini"));
    return *window;
  }
  // Creates and shows the window (FormCreate, then FormShow).
  mainwindow::TfrmMainForm& start() {
    create().show();
    return *window;
  }
  // A new run of the program: the old window closes, module state starts afresh.
  mainwindow::TfrmMainForm& restart() {
    if (window) window->close();
    window.reset();
    state.finalize();
    state.initialize(home + "/tessaly");
    return start();
  }

  std::string ini() const { return read_file_bytes(state.IniFilePath); }
  void write_ini(const std::string& text) const {
    std::ofstream(state.IniFilePath, std::ios::binary) << text;
  }
  static std::string text(QPlainTextEdit* memo) { return memo->toPlainText().toStdString(); }
};

}  // namespace tessaly::testing
