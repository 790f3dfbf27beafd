// Program entry: module state, the application object and its title, the one window, the loop.
#include <QDir>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/application.h"
#include "app/module_state.h"
#include "mainwindow/MainWindow.h"

namespace {

// True when Qt has a screen to show the window on. Without one Qt aborts with a page of
// plugin errors, so the program says it plainly instead.
bool display_available() {
#if defined(__unix__) && !defined(__APPLE__)
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
#else
  return true;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (!display_available()) {
    std::fprintf(stderr,
                 "tessaly: no display found (DISPLAY is not set); start it from a desktop "
                 "session, or under xvfb-run\n");
    return 1;
  }
  tessaly::app::ModuleState state;
  int status = 0;
  {
    tessaly::app::TApplication app(argc, argv);
    state.initialize(QDir::cleanPath(QCoreApplication::applicationFilePath()).toStdString());
    app.setTitle(tessaly::app::kApplicationTitle);
    tessaly::mainwindow::TfrmMainForm frmMainForm(state, app.dialogs());
    frmMainForm.show();
    status = app.exec();
  }
  state.finalize();
  return status;
}
