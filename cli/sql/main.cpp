// tessaly-sql: runs Local SQL statements on the tables of a database directory and prints the
// results, for use from a terminal or a script.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "dump/dump.h"
#include "settings/default_driver.h"
#include "settings/driver_settings.h"
#include "sql/check.h"
#include "sql/options.h"
#include "sql/output.h"
#include "sql/password.h"
#include "tessaly/check.h"
#include "tessaly/error.h"
#include "tessaly/sql.h"

namespace ts = tessaly::sqltool;

namespace {

std::string read_script(const ts::Options& o) {
  if (o.statement) return *o.statement;
  std::ostringstream text;
  if (!o.script || *o.script == "-") {
    text << std::cin.rdbuf();
    return text.str();
  }
  std::ifstream in(*o.script, std::ios::binary);
  if (!in) throw tessaly::Error(tessaly::ErrorCode::kIo, "cannot read the script " + *o.script);
  text << in.rdbuf();
  return text.str();
}

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

tessaly::OpenOptions open_options(const ts::Options& o) {
  tessaly::OpenOptions open;
  open.codepage = o.codepage;
  open.password = ts::make_password_callback(
      o.password_file ? std::optional(ts::read_password_file(*o.password_file)) : std::nullopt);
  return open;
}

// The engine configuration's settings of each driver (by Format); what it holds that cannot be
// used is said on standard error.
std::array<tessaly::DriverSettings, 2> configured_drivers() {
  std::array<tessaly::DriverSettings, 2> out{};
  for (tessaly::Format f : {tessaly::Format::kParadox, tessaly::Format::kDbase}) {
    std::vector<std::string> problems;
    out[static_cast<size_t>(f)] = tessaly::settings::lookup_driver_settings(
        tessaly::settings::kEngineConfigPath, f, &problems);
    for (const std::string& p : problems) std::cerr << "tessaly-sql: warning: " << p << "\n";
  }
  return out;
}

int run_check(const ts::Options& o) {
  std::string target = *o.check;
  if (target[0] != '/' && o.directory != ".") target = tessaly::path::join(o.directory, target);
  tessaly::OpenOptions open = open_options(o);
  std::vector<tessaly::TableCheck> tables;
  if (std::filesystem::is_directory(target))
    tables = tessaly::check_folder(target, open, o.repair);
  else
    tables.push_back({target, tessaly::check_table(target, open, o.repair)});
  const int status = ts::report_check(tables, o.repair, std::cout);
  std::cout.flush();
  if (!std::cout)
    throw tessaly::Error(tessaly::ErrorCode::kIo, "cannot write the report to standard output");
  return status;
}

int run_dump(const ts::Options& o) {
  tessaly::dump::DumpRequest request;
  request.target = *o.dump;
  request.directory = o.directory;
  request.tables = o.tables;
  request.out_dir = o.out.value_or("");
  request.open = open_options(o);
  request.drivers = configured_drivers();
  request.progress = ::isatty(STDERR_FILENO);
  const int status = tessaly::dump::run_dump(request, std::cout, std::cerr);
  std::cout.flush();
  if (!std::cout)
    throw tessaly::Error(tessaly::ErrorCode::kIo, "cannot write the dump to standard output");
  return status;
}

int run(const ts::Options& o) {
  if (o.check) return run_check(o);
  if (o.dump) return run_dump(o);
  std::error_code ec;
  if (!std::filesystem::is_directory(o.directory, ec))
    throw tessaly::Error(tessaly::ErrorCode::kNotFound,
                         "database directory " + o.directory + " does not exist");
  std::string driver =
      o.driver ? *o.driver
               : tessaly::settings::lookup_default_driver(tessaly::settings::kEngineConfigPath);
  ts::OutputFormat format = o.format.value_or(::isatty(STDOUT_FILENO) ? ts::OutputFormat::kTable
                                                                      : ts::OutputFormat::kCsv);

  tessaly::OpenOptions open = open_options(o);
  std::vector<std::string> statements = tessaly::Database::split_statements(read_script(o));
  tessaly::Database db(o.directory, driver, open);
  const std::array<tessaly::DriverSettings, 2> drivers = configured_drivers();
  for (tessaly::Format f : {tessaly::Format::kParadox, tessaly::Format::kDbase})
    db.set_driver_settings(f, drivers[static_cast<size_t>(f)]);
  ts::ResultWriter writer(std::cout, format);
  // What the tables of a statement could not read goes to standard error once its rows are
  // out: the data is still printed and the exit status stays 0.
  auto report_warnings = [&db] {
    const std::vector<std::string> warnings = db.warnings();
    if (warnings.empty()) return;
    std::cout.flush();
    for (const std::string& w : warnings) std::cerr << "warning: " << w << "\n";
    std::cerr.flush();
  };

  int number = 0;
  for (const std::string& sql : statements) {
    if (blank(sql)) continue;
    ++number;
    try {
      tessaly::StatementResult result = db.execute(sql);
      if (result.has_result_set()) {
        writer.write(*result.rows);
        result.rows.reset();
      } else {
        std::cout.flush();
        std::cerr << result.rows_affected << " rows affected" << std::endl;
      }
      report_warnings();
    } catch (const std::exception& e) {
      std::cout.flush();
      report_warnings();
      if (statements.size() > 1)
        throw tessaly::Error(tessaly::ErrorCode::kInvalid,
                             "statement " + std::to_string(number) + ": " + e.what());
      throw;
    }
  }
  std::cout.flush();
  if (!std::cout)
    throw tessaly::Error(tessaly::ErrorCode::kIo, "cannot write the results to standard output");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  ts::Options options;
  try {
    options = ts::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const ts::UsageError& e) {
    std::cerr << "tessaly-sql: " << e.what() << "\n" << ts::kUsage << "\n";
    return 2;
  }
  if (options.help) {
    std::cout << ts::kUsage << "\n" << ts::kHelp;
    return 0;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "tessaly-sql: " << e.what() << "\n";
    return 1;
  }
}
