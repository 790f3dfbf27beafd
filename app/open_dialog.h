// The "open a table file" dialog as the window keeps it between runs: its title, filter, chosen
// file and folder. Running it goes through Dialogs::open_file.
#pragma once

#include <string>
#include <vector>

namespace tessaly::app {

class Dialogs;

class TOpenDialog {
 public:
  // One entry of the filter: what the user reads and the patterns it stands for.
  struct FilterEntry {
    std::string description;            // "dBASE Tables (*.dbf)"
    std::vector<std::string> patterns;  // {"*.dbf"}
  };

  std::string Title;
  std::string InitialDir;
  std::string FileName;  // full path after a successful Execute
  // Entries separated by "|", each a description and then its ";"-separated patterns.
  std::string Filter;
  int FilterIndex = 1;  // 1-based, as the filter lists them
  // The code page (Windows number) to read the chosen table in when it does not name its own;
  // 0: "As the table says", the format's usual page. A table that names its page keeps it.
  int CodePage = 0;
  // Dialog options: no read-only check box, the process's current directory left alone, and a
  // resizable dialog. They are the dialog's only behaviour, so they are not switchable.

  // One entry of the code page choice: what the user reads and the page it stands for.
  struct CodePageChoice {
    std::string label;
    int codepage;
  };
  // "As the table says" (0) first, then the pages tables are commonly written in.
  static const std::vector<CodePageChoice>& code_page_choices();

  // Shows the dialog; true when the user chose a file.
  bool Execute(Dialogs& dialogs);

  // The Filter text split into its entries; a trailing description without patterns is dropped.
  std::vector<FilterEntry> filter_entries() const;
};

}  // namespace tessaly::app
