#include "app/application.h"

#include <exception>

namespace tessaly::app {

std::string error_report_text(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

void TApplication::setTitle(const std::string& title) {
  title_ = title;
  setApplicationName(QString::fromStdString(title));
}

void TApplication::ShowException(const std::string& message) {
  dialogs_->message(MessageKind::kError, title_, error_report_text(message));
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowException(e.what());
  } catch (...) {
    ShowException("An unexpected failure of unknown kind occurred");
  }
  return false;
}

TApplication* TApplication::instance() {
  return dynamic_cast<TApplication*>(QCoreApplication::instance());
}

}  // namespace tessaly::app
