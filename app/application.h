// The application object: Qt's, plus the program's title and the default error report for
// every failure that an event handler lets through.
#pragma once

#include <QApplication>
#include <string>

#include "app/qt_dialogs.h"

namespace tessaly::app {

// The text the default error report shows for a failure's message: a full stop is appended when
// the message's last character sorts after "." (so "Disk full" becomes "Disk full." while
// "Done." and "Really?" stay as they are).
std::string error_report_text(const std::string& message);

class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);

  const std::string& Title() const { return title_; }
  void setTitle(const std::string& title);

  // Where dialogs go; the Qt ones unless a test has put its own in.
  Dialogs& dialogs() { return *dialogs_; }
  void setDialogs(Dialogs* dialogs) { dialogs_ = dialogs ? dialogs : &qt_dialogs_; }

  // The default error report: an Error box captioned with the title, one OK button.
  void ShowException(const std::string& message);

  // Delivers the event; a failure escaping its handler is reported and the loop goes on.
  bool notify(QObject* receiver, QEvent* event) override;

  // The one application object, or nullptr.
  static TApplication* instance();

 private:
  std::string title_;
  QtDialogs qt_dialogs_;
  Dialogs* dialogs_ = &qt_dialogs_;
};

}  // namespace tessaly::app
