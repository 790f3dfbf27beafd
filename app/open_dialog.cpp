#include "app/open_dialog.h"

#include "app/dialogs.h"

namespace tessaly::app {
namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::vector<TOpenDialog::FilterEntry> TOpenDialog::filter_entries() const {
  std::vector<FilterEntry> entries;
  if (Filter.empty()) return entries;
  std::vector<std::string> parts = split(Filter, '|');
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    entries.push_back({parts[i], split(parts[i + 1], ';')});
  }
  return entries;
}

const std::vector<TOpenDialog::CodePageChoice>& TOpenDialog::code_page_choices() {
  static const std::vector<CodePageChoice> kChoices = {
      {"As the table says", 0}, {"cp437", 437},   {"cp850", 850},   {"cp852", 852},
      {"cp866", 866},           {"cp1250", 1250}, {"cp1251", 1251}, {"cp1252", 1252},
      {"cp1253", 1253},         {"cp1254", 1254}, {"cp1257", 1257}, {"utf-8", 65001},
  };
  return kChoices;
}

bool TOpenDialog::Execute(Dialogs& dialogs) {
  return dialogs.open_file(*this);
}

}  // namespace tessaly::app
