// The dialogs as the user sees them: Qt message boxes, input boxes and the file dialog, and the
// desktop's URL handler for "open".
#pragma once

#include <QStringList>

#include "app/dialogs.h"

namespace tessaly::app {

// The open dialog's filter as Qt's file dialog takes it: each entry's description followed by its
// patterns in a form that matches any letter case ("*.dbf" also finds ORDERS.DBF). The dialog
// shows only the descriptions.
QStringList qt_name_filters(const TOpenDialog& dialog);

class QtDialogs : public Dialogs {
 public:
  void message(MessageKind kind, const std::string& caption, const std::string& text) override;
  bool confirm(const std::string& text) override;
  Answer ask(const std::string& text) override;
  std::optional<std::string> input(const std::string& caption, const std::string& prompt,
                                   const std::string& value) override;
  std::optional<std::string> password(const std::string& caption,
                                      const std::string& prompt) override;
  bool open_file(TOpenDialog& dialog) override;
  std::optional<std::string> save_file(const std::string& caption, const std::string& path,
                                       const std::string& filter) override;
  std::optional<std::string> memo(const std::string& caption, const std::string& text,
                                  bool editable) override;
  bool shell_open(const std::string& location) override;
};

}  // namespace tessaly::app
