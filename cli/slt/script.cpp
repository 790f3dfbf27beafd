#include "slt/script.h"

#include <charconv>

namespace tessaly::slt {
namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// Cursor over the lines of a script.
class Reader {
 public:
  explicit Reader(std::string_view text) : lines_(split_lines(text)) {}
  bool done() const { return pos_ >= lines_.size(); }
  std::string_view peek() const { return lines_[pos_]; }
  int line_number() const { return static_cast<int>(pos_) + 1; }
  std::string_view take() { return lines_[pos_++]; }
  void skip_to_blank() {
    while (!done() && !blank(peek())) ++pos_;
  }

  // Lines up to a blank line (or `stop`, which is consumed), joined with "\n".
  std::string take_block(std::string_view stop, bool* stopped) {
    std::string out;
    *stopped = false;
    while (!done() && !blank(peek())) {
      std::string_view line = take();
      if (!stop.empty() && line == stop) {
        *stopped = true;
        break;
      }
      if (!out.empty()) out += '\n';
      out += line;
    }
    return out;
  }

 private:
  std::vector<std::string_view> lines_;
  size_t pos_ = 0;
};

void parse_query(const std::vector<std::string_view>& w, Reader& in, Record& r) {
  r.kind = Record::Kind::kQuery;
  if (w.size() < 2) {
    r.kind = Record::Kind::kInvalid;
    r.problem = "query without column types";
  } else {
    r.types = std::string(w[1]);
  }
  if (w.size() >= 3) {
    if (w[2] == "nosort") {
      r.sort = SortMode::kNoSort;
    } else if (w[2] == "rowsort") {
      r.sort = SortMode::kRowSort;
    } else if (w[2] == "valuesort") {
      r.sort = SortMode::kValueSort;
    } else {
      r.kind = Record::Kind::kInvalid;
      r.problem = "unknown sort mode \"" + std::string(w[2]) + "\"";
    }
  }
  if (w.size() >= 4) r.label = std::string(w[3]);
  r.sql = in.take_block("----", &r.has_expected);
  if (r.has_expected) {
    while (!in.done() && !blank(in.peek())) r.expected.emplace_back(in.take());
  }
}

}  // namespace

std::vector<Record> parse_script(std::string_view text) {
  std::vector<Record> records;
  Reader in(text);
  Record r;
  while (!in.done()) {
    std::string_view line = in.take();
    if (blank(line) || line.front() == '#') continue;
    std::vector<std::string_view> w = words(line);
    r.line = in.line_number() - 1;
    if ((w[0] == "skipif" || w[0] == "onlyif") && w.size() >= 2) {
      r.conditions.push_back({w[0] == "onlyif", std::string(w[1])});
      continue;
    }
    if (w[0] == "statement" && w.size() >= 2 && (w[1] == "ok" || w[1] == "error")) {
      r.kind = Record::Kind::kStatement;
      r.expect_error = w[1] == "error";
      bool unused;
      r.sql = in.take_block("", &unused);
    } else if (w[0] == "query") {
      parse_query(w, in, r);
    } else if (w[0] == "hash-threshold" && w.size() == 2) {
      r.kind = Record::Kind::kHashThreshold;
      auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), r.threshold);
      if (ec != std::errc() || end != w[1].data() + w[1].size()) {
        r.kind = Record::Kind::kInvalid;
        r.problem = "hash-threshold needs a number";
      }
    } else if (w[0] == "halt") {
      r.kind = Record::Kind::kHalt;
    } else {
      r.kind = Record::Kind::kInvalid;
      r.problem = "unknown record \"" + std::string(line) + "\"";
      in.skip_to_blank();
    }
    records.push_back(std::move(r));
    r = Record();
  }
  if (!r.conditions.empty()) {
    r.kind = Record::Kind::kInvalid;
    r.problem = "condition without a record at the end of the script";
    records.push_back(std::move(r));
  }
  return records;
}

bool applies_to(const std::vector<Condition>& conditions, std::string_view engine) {
  for (const Condition& c : conditions) {
    if (c.only_if && c.engine != engine) return false;
    if (!c.only_if && c.engine == engine) return false;
  }
  return true;
}

}  // namespace tessaly::slt
