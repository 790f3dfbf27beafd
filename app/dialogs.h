// The one door through which the program shows modal dialogs and hands locations to the desktop.
// The program uses the Qt implementation (QtDialogs); tests put in their own to answer dialogs
// and to read what was shown.
#pragma once

#include <optional>
#include <string>

namespace tessaly::app {

class TOpenDialog;

enum class MessageKind { kWarning, kError, kInformation };

// The answers of a question box with Yes, No and Cancel.
enum class Answer { kYes, kNo, kCancel };

// The caption a message box of this kind gets: "Warning", "Error" or "Information".
const char* caption_of(MessageKind kind);

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // A message box with the kind's icon and one OK button. Lines of `text` are joined by CR LF.
  virtual void message(MessageKind kind, const std::string& caption, const std::string& text) = 0;

  // A confirmation box (the question icon, caption "Confirm") with OK and Cancel; true for OK.
  virtual bool confirm(const std::string& text) = 0;

  // A question box (caption "Confirm") with Yes, No and Cancel; closing it counts as Cancel.
  virtual Answer ask(const std::string& text) = 0;

  // A one-line input box prefilled with `value`; nullopt when cancelled.
  virtual std::optional<std::string> input(const std::string& caption, const std::string& prompt,
                                           const std::string& value) = 0;

  // An input box whose text is hidden while typed; nullopt when cancelled.
  virtual std::optional<std::string> password(const std::string& caption,
                                              const std::string& prompt) = 0;

  // Runs the file-open dialog described by `dialog`; on OK stores the chosen path and filter
  // index into it and returns true.
  virtual bool open_file(TOpenDialog& dialog) = 0;

  // A file-save dialog starting at `path` (a folder, or a file name to suggest) and showing
  // files matching `filter` ("CSV files (*.csv)"); the chosen path, nullopt when cancelled.
  virtual std::optional<std::string> save_file(const std::string& caption, const std::string& path,
                                               const std::string& filter) = 0;

  // A resizable window showing `text` whole: editable, it gives the text as changed on OK
  // (nullopt when cancelled); read-only, it has one Close button and gives nullopt.
  virtual std::optional<std::string> memo(const std::string& caption, const std::string& text,
                                          bool editable) = 0;

  // Asks the desktop to open `location` (a local file or folder, or a URL) as the shell's
  // "open" verb would; false when nothing could open it.
  virtual bool shell_open(const std::string& location) = 0;
};

}  // namespace tessaly::app
