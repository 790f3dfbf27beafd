// Dialogs for tests: records every message and desktop call, answers from what the test set.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/open_dialog.h"

namespace tessaly::testing {

class FakeDialogs : public app::Dialogs {
 public:
  struct Shown {
    app::MessageKind kind;
    std::string caption;
    std::string text;
  };
  std::vector<Shown> messages;
  std::vector<std::string> opened;  // locations handed to shell_open
  bool shell_result = true;
  std::deque<std::optional<std::string>> input_answers;
  std::vector<std::string> questions;  // texts of confirmation boxes
  std::deque<bool> confirm_answers;    // none left: OK
  // Paths the file-open dialog returns in turn; nullopt (or none left) cancels it. What the
  // dialog held when it was run is kept for the test to check.
  std::deque<std::optional<std::string>> file_answers;
  std::vector<app::TOpenDialog> file_dialogs;
  // Code pages picked in the file-open dialog in turn, alongside file_answers; none left: the
  // choice the dialog came up with stays.
  std::deque<int> codepage_answers;

  void message(app::MessageKind kind, const std::string& caption,
               const std::string& text) override {
    messages.push_back({kind, caption, text});
  }
  std::optional<std::string> input(const std::string&, const std::string&,
                                   const std::string&) override {
    return next_answer();
  }
  std::optional<std::string> password(const std::string&, const std::string&) override {
    return next_answer();
  }
  bool confirm(const std::string& text) override {
    questions.push_back(text);
    if (confirm_answers.empty()) return true;
    bool a = confirm_answers.front();
    confirm_answers.pop_front();
    return a;
  }
  std::deque<app::Answer> ask_answers;  // none left: Yes
  app::Answer ask(const std::string& text) override {
    questions.push_back(text);
    if (ask_answers.empty()) return app::Answer::kYes;
    app::Answer a = ask_answers.front();
    ask_answers.pop_front();
    return a;
  }
  bool open_file(app::TOpenDialog& dialog) override {
    file_dialogs.push_back(dialog);
    if (file_answers.empty()) return false;
    auto a = file_answers.front();
    file_answers.pop_front();
    if (!a) return false;
    dialog.FileName = *a;
    if (!codepage_answers.empty()) {
      dialog.CodePage = codepage_answers.front();
      codepage_answers.pop_front();
    }
    return true;
  }
  // Paths the save dialog returns in turn; nullopt (or none left) cancels it.
  std::deque<std::optional<std::string>> save_answers;
  std::optional<std::string> save_file(const std::string&, const std::string&,
                                       const std::string&) override {
    if (save_answers.empty()) return std::nullopt;
    auto a = save_answers.front();
    save_answers.pop_front();
    return a;
  }
  // What memo windows were shown, and the texts they give back in turn (nullopt, or none
  // left: closed without OK).
  struct MemoShown {
    std::string caption;
    std::string text;
    bool editable;
  };
  std::vector<MemoShown> memos;
  std::deque<std::optional<std::string>> memo_answers;
  std::optional<std::string> memo(const std::string& caption, const std::string& text,
                                  bool editable) override {
    memos.push_back({caption, text, editable});
    if (memo_answers.empty()) return std::nullopt;
    auto a = memo_answers.front();
    memo_answers.pop_front();
    return a;
  }
  bool shell_open(const std::string& location) override {
    opened.push_back(location);
    return shell_result;
  }

 private:
  std::optional<std::string> next_answer() {
    if (input_answers.empty()) return std::nullopt;
    auto a = input_answers.front();
    input_answers.pop_front();
    return a;
  }
};

}  // namespace tessaly::testing
