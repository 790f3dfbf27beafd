#include "slt/runner.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "slt/md5.h"
#include "tessaly/error.h"

namespace tessaly::slt {
namespace {

// Text read as an integer the lenient way SQL shells do: the leading number, else 0.
int64_t leading_integer(const std::string& s) {
  return std::strtoll(s.c_str(), nullptr, 10);
}

int64_t truncate_decimal(const Decimal& d) {
  __int128 m = d.mantissa;
  for (int i = 0; i < d.scale; ++i) m /= 10;
  if (m > INT64_MAX) return INT64_MAX;
  if (m < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(m);
}

int64_t truncate_double(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

std::string render_integer(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return std::to_string(v.as_int());
    case Value::Kind::kBool:
      return v.as_bool() ? "1" : "0";
    case Value::Kind::kDouble:
      return std::to_string(truncate_double(v.as_double()));
    case Value::Kind::kDecimal:
      return std::to_string(truncate_decimal(v.as_decimal()));
    case Value::Kind::kText:
      return std::to_string(leading_integer(v.as_text()));
    default:
      return v.to_string();
  }
}

std::string render_real(const Value& v) {
  double d;
  if (v.is_numeric()) {
    d = v.as_double();
  } else if (v.kind() == Value::Kind::kBool) {
    d = v.as_bool() ? 1 : 0;
  } else if (v.kind() == Value::Kind::kText) {
    d = std::strtod(v.as_text().c_str(), nullptr);
  } else {
    return v.to_string();
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", d);
  return buf;
}

std::string render_text(const Value& v) {
  std::string s = v.to_string();
  if (s.empty()) return "(empty)";
  for (char& c : s)
    if (c < ' ' || c > '~') c = '@';
  return s;
}

std::string join_lines(const std::vector<std::string>& values, size_t limit) {
  std::string out;
  for (size_t i = 0; i < values.size() && i < limit; ++i) out += "    " + values[i] + "\n";
  if (values.size() > limit)
    out += "    ... (" + std::to_string(values.size() - limit) + " more)\n";
  return out;
}

// "N values hashing to H" as written in a script, split into its parts.
bool parse_hash_line(const std::vector<std::string>& expected, size_t* count, std::string* hash) {
  if (expected.size() != 1) return false;
  std::istringstream in(expected[0]);
  std::string values, hashing, to;
  if (!(in >> *count >> values >> hashing >> to >> *hash)) return false;
  return values == "values" && hashing == "hashing" && to == "to";
}

}  // namespace

std::string render_value(const Value& v, char type) {
  if (v.is_null()) return "NULL";
  switch (type) {
    case 'I':
      return render_integer(v);
    case 'R':
      return render_real(v);
    default:
      return render_text(v);
  }
}

std::vector<std::string> arrange(std::vector<std::vector<std::string>> rows, SortMode mode) {
  if (mode == SortMode::kRowSort) std::sort(rows.begin(), rows.end());
  std::vector<std::string> values;
  for (auto& row : rows)
    for (auto& v : row) values.push_back(std::move(v));
  if (mode == SortMode::kValueSort) std::sort(values.begin(), values.end());
  return values;
}

std::string hash_line(const std::vector<std::string>& values) {
  Md5 md5;
  for (const std::string& v : values) {
    md5.update(v);
    md5.update("\n");
  }
  return std::to_string(values.size()) + " values hashing to " + md5.hex_digest();
}

ScriptRun::ScriptRun(std::string name, Executor exec, std::ostream& log, bool verbose)
    : name_(std::move(name)), exec_(std::move(exec)), log_(log), verbose_(verbose) {}

Tally ScriptRun::run(const std::vector<Record>& records) {
  Tally tally;
  for (const Record& r : records) {
    if (!applies_to(r.conditions, kEngineName)) {
      if (r.kind == Record::Kind::kStatement || r.kind == Record::Kind::kQuery) ++tally.skipped;
      continue;
    }
    std::string why;
    std::vector<std::string> got;
    bool ok = true;
    switch (r.kind) {
      case Record::Kind::kHalt:
        return tally;
      case Record::Kind::kHashThreshold:
        threshold_ = r.threshold;
        continue;
      case Record::Kind::kInvalid:
        ok = false;
        why = r.problem;
        break;
      case Record::Kind::kStatement:
        ok = run_statement(r, &why);
        break;
      case Record::Kind::kQuery:
        ok = run_query(r, &why, &got);
        break;
    }
    bool expected_to_fail = known_.count(r.line) != 0;
    if (ok && !expected_to_fail) {
      ++tally.passed;
    } else if (ok) {
      ++tally.failed;
      log_ << name_ << ":" << r.line
           << ": listed as a known failure but passed; take it off the list\n";
    } else {
      ++tally.failed;
      if (expected_to_fail) ++tally.known;
      report(r, (expected_to_fail ? "known failure: " : "") + why, got);
    }
  }
  return tally;
}

bool ScriptRun::run_statement(const Record& r, std::string* why) {
  try {
    StatementResult result = exec_(r.sql);
    if (result.rows)
      while (result.rows->next()) {
      }
  } catch (const std::exception& e) {
    if (r.expect_error) return true;
    *why = std::string("statement failed: ") + e.what();
    return false;
  }
  if (r.expect_error) {
    *why = "statement succeeded but an error was expected";
    return false;
  }
  return true;
}

bool ScriptRun::run_query(const Record& r, std::string* why, std::vector<std::string>* got) {
  std::vector<std::vector<std::string>> rows;
  try {
    StatementResult result = exec_(r.sql);
    if (!result.rows) {
      *why = "query returned no result set";
      return false;
    }
    size_t columns = result.rows->columns().size();
    if (columns != r.types.size()) {
      *why = "query returned " + std::to_string(columns) + " columns, expected " +
             std::to_string(r.types.size());
      return false;
    }
    while (result.rows->next()) {
      const Row& row = result.rows->row();
      std::vector<std::string> rendered;
      rendered.reserve(columns);
      for (size_t i = 0; i < columns; ++i)
        rendered.push_back(render_value(i < row.size() ? row[i] : Value(), r.types[i]));
      rows.push_back(std::move(rendered));
    }
  } catch (const std::exception& e) {
    *why = std::string("query failed: ") + e.what();
    return false;
  }
  *got = arrange(std::move(rows), r.sort);
  std::string hash = hash_line(*got);

  if (!r.label.empty()) {
    auto [it, fresh] = labels_.emplace(r.label, hash);
    if (!fresh && it->second != hash) {
      *why = "results differ from earlier ones of " + r.label + " (" + it->second + ")";
      return false;
    }
  }
  if (!r.has_expected) return true;
  size_t count;
  std::string expected_hash;
  if (parse_hash_line(r.expected, &count, &expected_hash)) {
    if (hash == r.expected[0]) return true;
    *why = "expected " + r.expected[0] + ", got " + hash;
    return false;
  }
  if (*got == r.expected) return true;
  *why = "expected " + std::to_string(r.expected.size()) + " values, got " +
         std::to_string(got->size()) + (got->size() == r.expected.size() ? " that differ" : "");
  return false;
}

void ScriptRun::report(const Record& r, const std::string& why,
                       const std::vector<std::string>& got) {
  log_ << name_ << ":" << r.line << ": " << why << "\n";
  if (!verbose_) return;
  if (!r.sql.empty()) log_ << "  SQL: " << r.sql << "\n";
  if (r.kind != Record::Kind::kQuery || !r.has_expected) return;
  // Results are shown as the script would hold them: hashed beyond the threshold.
  constexpr size_t kShown = 40;
  log_ << "  expected:\n" << join_lines(r.expected, kShown) << "  got:\n";
  if (threshold_ > 0 && got.size() > static_cast<size_t>(threshold_))
    log_ << "    " << hash_line(got) << "\n";
  else
    log_ << join_lines(got, kShown);
}

Tally run_script_file(const std::string& path, const std::string& driver, std::ostream& log,
                      bool verbose, const std::set<int>& known_failures) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    log << path << ": cannot read the script\n";
    return Tally{0, 1, 0};
  }
  std::string text((std::istreambuf_iterator<char>(in)), {});

  std::string dir = (std::filesystem::temp_directory_path() / "tessaly-slt-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    log << path << ": cannot make a temporary directory\n";
    return Tally{0, 1, 0};
  }
  Tally tally;
  try {
    Database db(dir, driver);
    ScriptRun run(
        path, [&db](const std::string& sql) { return db.execute(sql); }, log, verbose);
    run.expect_failures(known_failures);
    tally = run.run(parse_script(text));
  } catch (const std::exception& e) {
    log << path << ": " << e.what() << "\n";
    ++tally.failed;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return tally;
}

}  // namespace tessaly::slt
