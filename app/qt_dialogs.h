// The dialogs as the user sees them: Qt message boxes, input boxes and the file dialog, and the
// desktop's URL handler for "open".
#pragma once

#include "app/dialogs.h"

class QWidget;

namespace tessaly::app {

class QtDialogs : public Dialogs {
 public:
  void message(MessageKind kind, const std::string& caption, const std::string& text) override;
  std::optional<std::string> input(const std::string& caption, const std::string& prompt,
                                   const std::string& value) override;
  std::optional<std::string> password(const std::string& caption,
                                      const std::string& prompt) override;
  bool open_file(TOpenDialog& dialog) override;
  bool shell_open(const std::string& location) override;
};

}  // namespace tessaly::app
