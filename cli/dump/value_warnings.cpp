#include "dump/value_warnings.h"

namespace tessaly::dump {
namespace {

// The schema field whose name `rest` begins with, followed by ": " (the longest, should one
// name begin another); -1 for none.
int field_named_at(std::string_view rest, const Schema& schema) {
  int found = -1;
  size_t longest = 0;
  for (size_t i = 0; i < schema.size(); ++i) {
    const std::string& name = schema[i].name;
    if (name.size() >= longest && rest.size() > name.size() + 1 && rest.starts_with(name) &&
        rest.substr(name.size(), 2) == ": ") {
      found = static_cast<int>(i);
      longest = name.size();
    }
  }
  return found;
}

}  // namespace

SortedWarnings sort_warnings(const std::vector<std::string>& warnings, const Schema& schema) {
  SortedWarnings out;
  out.fields.resize(schema.size());
  for (const std::string& w : warnings) {
    if (w.ends_with(" more problems are not listed")) out.cut = true;
    // "PATH: record N, field NAME: what": the path may hold anything, so the last such place.
    const std::string_view text = w;
    const size_t record = text.rfind(": record ");
    size_t digits = record == std::string_view::npos ? 0 : record + 9;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const int field = record != std::string_view::npos && digits > record + 9 &&
                              text.substr(digits).starts_with(", field ")
                          ? field_named_at(text.substr(digits + 8), schema)
                          : -1;
    if (field < 0) {
      out.others.push_back(w);
      continue;
    }
    UnreadValues& f = out.fields[static_cast<size_t>(field)];
    if (f.count++ == 0)
      f.first = std::string(text.substr(record + 2, digits - record - 2)) + ": " +
                std::string(text.substr(digits + 8 + schema[field].name.size() + 2));
  }
  return out;
}

}  // namespace tessaly::dump
