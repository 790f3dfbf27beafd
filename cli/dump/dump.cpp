#include "dump/dump.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "dump/progress.h"
#include "dump/value_warnings.h"
#include "dump/writer.h"
#include "tessaly/error.h"

namespace tessaly::dump {
namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string stem_of(const std::string& file) {
  return file.substr(0, file.size() - path::extension(file).size());
}

// The table files of the directory, by name.
std::vector<std::string> table_files(Env& env, const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : env.list_dir(dir))
    if (format_of(name) && !env.is_directory(path::join(dir, name))) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// The files `wanted` names: its own (any letter case), or with no table extension, every
// table of that name.
std::vector<std::string> matching(const std::vector<std::string>& files,
                                  const std::string& wanted) {
  const std::string w = lower_ascii(wanted);
  const bool bare = !format_of(wanted);
  std::vector<std::string> out;
  for (const std::string& f : files)
    if (lower_ascii(f) == w || (bare && lower_ascii(stem_of(f)) == w)) out.push_back(f);
  return out;
}

std::string type_for_report(const Column& c, Target target) {
  return target == Target::kPostgres ? type_name(c, target) : "the column";
}

class TableDump {
 public:
  TableDump(const DumpRequest& request, DumpWriter& writer, std::ostream& report)
      : request_(request), writer_(writer), report_(report) {}

  // Dumps one table; false when it was skipped or lost records.
  bool run(const std::string& file, NameSet& relations, RowCounts& counts) {
    const std::string where = "tessaly-sql: " + file;
    std::unique_ptr<Table> table;
    try {
      OpenOptions o = request_.open;
      if (o.codepage == 0)
        if (auto format = format_of(file))
          o.codepage = request_.drivers[static_cast<size_t>(*format)].codepage;
      o.read_only = true;
      // Writers wait while the table is read, so that its dump is one moment's state.
      o.lock = LockMode::kShared;
      table = open_table(path::join(request_.directory, file), o);
    } catch (const std::exception& e) {
      report_ << where << ": skipped: " << e.what() << "\n";
      return false;
    }
    if (table->schema().size() == 0 && request_.target != Target::kPostgres) {
      report_ << where << ": skipped: it has no fields, and "
              << (request_.target == Target::kSqlite ? "a SQLite table" : "a CSV line")
              << " needs at least one\n";
      return false;
    }
    const TablePlan plan = plan_table(*table, stem_of(file), relations);
    for (const std::string& note : plan.notes) report_ << where << ": " << note << "\n";
    writer_.begin_table(plan, file, table->create_options().codepage);

    uint64_t rows = 0;
    bool key_usable = true;
    std::string failure;
    {
      Progress progress(report_, request_.progress, file, table->estimated_row_count());
      // Only reading is guarded: output that cannot be written ends the whole dump, a table
      // that cannot be read only its own part.
      std::unique_ptr<Cursor> cursor;
      auto next = [&] {
        try {
          if (!cursor) cursor = table->scan();
          return cursor->next();
        } catch (const std::exception& e) {
          failure = e.what();
          return false;
        }
      };
      while (next()) {
        const Row& row = cursor->row();
        writer_.row(row);
        for (int k : plan.key) key_usable = key_usable && !row[k].is_null();
        progress.rows_done(++rows);
      }
    }
    if (!failure.empty()) {
      writer_.abandon_table();
      report_ << where << ": skipped: reading failed after " << rows << " rows: " << failure
              << "\n";
      return false;
    }
    writer_.end_table(key_usable);
    counts.emplace_back(plan.name, rows);
    report_changes(where, plan, *table, key_usable);
    const std::string lost = table->rows_lost();
    if (!lost.empty()) report_ << where << ": records are missing from the dump: " << lost << "\n";
    return lost.empty();
  }

 private:
  void report_changes(const std::string& where, const TablePlan& plan, const Table& table,
                      bool key_usable) {
    const SortedWarnings warnings = sort_warnings(table.warnings(), table.schema());
    for (const std::string& w : warnings.others) report_ << where << ": warning: " << w << "\n";
    const auto& issues = writer_.issues();
    for (size_t i = 0; i < issues.size(); ++i) {
      const std::string column = where + ": column " + plan.columns[i].name + ": ";
      if (const UnreadValues& unread = warnings.fields[i]; unread.count)
        report_ << column << (warnings.cut ? "at least " : "") << unread.count
                << " values could not be read and were written as NULL (the first: " << unread.first
                << ")\n";
      if (issues[i].nul)
        report_ << column << issues[i].nul
                << " values held NUL bytes, written as U+FFFD (PostgreSQL text has no NUL)\n";
      if (issues[i].invalid_utf8)
        report_ << column << issues[i].invalid_utf8
                << " values held bytes that are not UTF-8, written as U+FFFD\n";
      if (issues[i].unfit)
        report_ << column << issues[i].unfit << " values that "
                << type_for_report(plan.columns[i], request_.target)
                << " cannot hold were written as NULL (the first: " << issues[i].first_unfit
                << ")\n";
    }
    if (!key_usable && request_.target == Target::kPostgres)
      report_ << where
              << ": a key field holds NULL, which a primary key refuses: the key is a unique "
                 "index\n";
  }

  const DumpRequest& request_;
  DumpWriter& writer_;
  std::ostream& report_;
};

}  // namespace

int run_dump(const DumpRequest& request, std::ostream& out, std::ostream& report) {
  Env& env = *Env::default_env();
  if (!env.is_directory(request.directory))
    throw Error(ErrorCode::kNotFound,
                "database directory " + request.directory + " does not exist");
  const std::vector<std::string> files = table_files(env, request.directory);
  int status = 0;
  std::vector<std::string> chosen;
  if (request.tables.empty()) chosen = files;
  std::set<std::string> seen;
  for (const std::string& wanted : request.tables) {
    const std::vector<std::string> found = matching(files, wanted);
    if (found.empty()) {
      report << "tessaly-sql: no table " << wanted << " in " << request.directory << "\n";
      status = 1;
    }
    for (const std::string& f : found)
      if (seen.insert(f).second) chosen.push_back(f);
  }
  if (request.target == Target::kCsv) {
    std::error_code ec;
    std::filesystem::create_directories(request.out_dir, ec);
    if (!env.is_directory(request.out_dir))
      throw Error(ErrorCode::kIo,
                  "cannot make the folder " + request.out_dir + " for the CSV files");
  }

  std::unique_ptr<DumpWriter> writer = make_writer(request.target, out, request.out_dir);
  writer->begin("Tessaly dump of " + request.directory + ": " + std::to_string(chosen.size()) +
                (chosen.size() == 1 ? " table" : " tables"));
  NameSet relations;
  RowCounts counts;
  TableDump table_dump(request, *writer, report);
  for (const std::string& file : chosen)
    if (!table_dump.run(file, relations, counts)) status = 1;
  writer->finish(counts);
  return status;
}

}  // namespace tessaly::dump
