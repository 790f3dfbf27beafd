#include "sql/options.h"

#include <cctype>

#include "tessaly/codepage.h"

namespace tessaly::sqltool {

const char* const kUsage =
    "usage: tessaly-sql [-d DIR] [--driver PARADOX|DBASE] [--format table|csv|json] "
    "[--codepage CP] [--password-file F] [-e STATEMENT | FILE]\n"
    "       tessaly-sql [-d DIR] [--password-file F] --check DIR|TABLE [--repair]\n"
    "       tessaly-sql [-d DIR] [--codepage CP] [--password-file F] --dump "
    "postgresql|sqlite|csv [--out DIR] [TABLE...]";

const char* const kHelp =
    "Runs Local SQL statements on the tables of a database directory.\n"
    "  -d DIR             the database directory (default: the current directory)\n"
    "  --driver D         PARADOX or DBASE: the format of table names given without\n"
    "                     extension (default: the engine configuration's default driver)\n"
    "  --format F         table (default on a terminal), csv (RFC 4180, the default\n"
    "                     otherwise) or json\n"
    "  --codepage CP      the code page of tables that do not say theirs (cp850, 850,\n"
    "                     utf-8, ...; default: the engine configuration's, else 1252 for\n"
    "                     dBASE and 437 for Paradox)\n"
    "  --password-file F  the password of encrypted tables, from the first line of F\n"
    "                     (otherwise it is asked for on the terminal)\n"
    "  -e STATEMENT       the statements to run, separated by \";\"; without -e they come\n"
    "                     from FILE, or from standard input when FILE is missing or \"-\"\n"
    "  --check PATH       checks the tables of a folder, or one table, instead: journals\n"
    "                     of writes that did not finish, indexes that disagree with the\n"
    "                     records, damage; a line per finding, then a summary (a relative\n"
    "                     PATH is taken inside -d DIR)\n"
    "  --repair           with --check: rolls back unfinished writes and rebuilds the\n"
    "                     indexes that disagree; damaged data is only reported\n"
    "  --dump TARGET      writes the tables of DIR (or the TABLEs named, with or without\n"
    "                     extension) for another database instead: postgresql or sqlite\n"
    "                     give one script on standard output that psql or the sqlite3\n"
    "                     shell loads into an empty database in one transaction (tables,\n"
    "                     keys, indexes, rows, then a check of each table's row count);\n"
    "                     csv writes NAME.csv for each table into the folder of --out DIR\n"
    "                     (UTF-8, a header line, NULL as nothing, ISO dates). Values\n"
    "                     changed on the way and tables left out are reported on standard\n"
    "                     error\n"
    "Statements without rows report \"N rows affected\" on standard error, and values\n"
    "that could not be read (shown as NULL) a warning there naming table, record and field.\n"
    "Exit status:\n"
    "0 done, 1 a statement or file failed, 2 bad usage. With --check: 0 all sound (or\n"
    "mended), 1 problems remain or a table could not be checked, 2 bad usage. With\n"
    "--dump: 0 all dumped, 1 a table was skipped or lost records, 2 bad usage.\n";

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

dump::Target parse_dump_target(const std::string& text) {
  if (text == "postgresql" || text == "postgres") return dump::Target::kPostgres;
  if (text == "sqlite") return dump::Target::kSqlite;
  if (text == "csv") return dump::Target::kCsv;
  throw UsageError("unknown dump target \"" + text + "\" (postgresql, sqlite or csv)");
}

OutputFormat parse_format(const std::string& text) {
  if (text == "table") return OutputFormat::kTable;
  if (text == "csv") return OutputFormat::kCsv;
  if (text == "json") return OutputFormat::kJson;
  throw UsageError("unknown format \"" + text + "\" (table, csv or json)");
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  bool only_operands = false;
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (only_operands || arg == "-" || arg.empty() || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_operands = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg == "--repair") {
      o.repair = true;
      continue;
    }
    // Options with a value: "--name value" or "--name=value".
    std::string value;
    size_t eq = arg.find('=');
    if (arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (arg == "-d" || arg == "-e" || arg == "--driver" || arg == "--format" ||
               arg == "--password-file" || arg == "--check" || arg == "--dump" || arg == "--out" ||
               arg == "--codepage") {
      if (i + 1 == args.size()) throw UsageError(arg + " needs a value");
      value = args[++i];
    } else {
      throw UsageError("unknown option " + arg);
    }

    if (arg == "-d") {
      o.directory = value;
    } else if (arg == "-e") {
      if (o.statement) throw UsageError("-e given more than once");
      o.statement = value;
    } else if (arg == "--driver") {
      std::string d = upper(value);
      if (d != "PARADOX" && d != "DBASE")
        throw UsageError("unknown driver \"" + value + "\" (PARADOX or DBASE)");
      o.driver = d;
    } else if (arg == "--format") {
      o.format = parse_format(value);
    } else if (arg == "--codepage") {
      o.codepage = CodePage::number_for_name(value);
      if (o.codepage == 0)
        throw UsageError("unknown code page \"" + value + "\" (cp850, 1251, utf-8, ...)");
    } else if (arg == "--password-file") {
      o.password_file = value;
    } else if (arg == "--check") {
      if (o.check) throw UsageError("--check given more than once");
      if (value.empty()) throw UsageError("--check needs a folder or table");
      o.check = value;
    } else if (arg == "--dump") {
      if (o.dump) throw UsageError("--dump given more than once");
      o.dump = parse_dump_target(value);
    } else if (arg == "--out") {
      if (value.empty()) throw UsageError("--out needs a folder");
      o.out = value;
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  if (o.dump) {
    o.tables = operands;
    if (o.statement || o.check) throw UsageError("--dump runs no statements and no check");
    if (*o.dump == dump::Target::kCsv && !o.out)
      throw UsageError("--dump csv needs --out DIR, the folder for the files");
    if (*o.dump != dump::Target::kCsv && o.out)
      throw UsageError("--out goes with --dump csv (the scripts go to standard output)");
  } else {
    if (o.out) throw UsageError("--out goes with --dump csv");
    if (operands.size() > 1) throw UsageError("more than one script file given");
    if (!operands.empty()) o.script = operands[0];
  }
  if (o.statement && o.script) throw UsageError("give either -e STATEMENT or FILE, not both");
  if (o.check && (o.statement || o.script))
    throw UsageError("--check runs no statements: give no -e STATEMENT or FILE with it");
  if (o.repair && !o.check) throw UsageError("--repair goes with --check");
  if (o.directory.empty()) throw UsageError("-d needs a directory");
  return o;
}

}  // namespace tessaly::sqltool
