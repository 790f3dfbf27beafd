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
  bool open_file(app::TOpenDialog&) override { return false; }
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
