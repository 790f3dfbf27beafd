/*
 * Runs a PostgreSQL cluster for the test program and talks to it through psql child processes. The
 * first get() makes one attempt at start(), which finds the programs, makes a folder, runs initdb
 * and then pg_ctl; the server, or the reason it failed, stays in function-local statics for later
 * callers. Loads and queries reach it through the socket in that folder, and queries() cuts COPY's
 * text output into rows and fields. The destructor stops the server and deletes the folder.
 */
#include "pg_server.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;

// The newest PostgreSQL of Debian's layout (/usr/lib/postgresql/VERSION/bin), else PATH's.
std::string find_bin() {
  // Pairs compare by version number first, so 15 beats 9, which as text would sort the other way.
  // A missing folder sets ec and the loop does nothing, which leads to the PATH lookup.
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = e.path().string() + "/bin";
    if (fs::exists(bin + "/initdb") && fs::exists(bin + "/pg_ctl"))
      found.emplace_back(std::atoi(e.path().filename().c_str()), bin);
  }
  if (!found.empty()) return std::max_element(found.begin(), found.end())->second;
  ProgramRun r = run_program("/bin/sh", {"-c", "command -v initdb"});
  std::string path = r.out.substr(0, r.out.find('\n'));
  return path.empty() ? "" : fs::path(path).parent_path().string();
}

// Runs `args` as `user` (when not null), its output appended to `log`; returns the exit status.
int run_as(const passwd* user, const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // Groups can be changed only while still root, so setuid comes last. Status 125 marks a failed
    // switch, 127 below a failed execv.
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 ||
                 ::setuid(user->pw_uid) != 0))
      ::_exit(125);
    // Opened after the switch of user, so a new log belongs to the user the server runs as.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal gives -1, so callers that compare with 0 see a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string unescape_copy_field(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      default:
        // Up to three octal digits, c being the first: "\101" makes v 1, 8, then 65, the letter A.
        // The loop ends one past the last digit, so i steps back for the outer loop's own ++i.
        if (c >= '0' && c <= '7') {
          int v = 0, n = 0;
          for (; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n, ++i)
            v = v * 8 + (s[i] - '0');
          --i;
          out += static_cast<char>(v);
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Destroyed at normal program exit, which is what runs ~PgServer and stops the server.
std::unique_ptr<PgServer>& instance() {
  static std::unique_ptr<PgServer> server;
  return server;
}

std::string& failure() {
  static std::string why;
  return why;
}

}  // namespace

// Marks NULL among unescaped fields. The text \N arrives from COPY as \\N and unescapes to \N, so
// it is not taken for NULL.
const std::string PgServer::kNull = "\x01NULL\x01";

PgServer* PgServer::get() {
  static bool tried = false;
  if (!tried) {
    // Set before the attempt, so later tests do not repeat a failed start.
    tried = true;
    std::unique_ptr<PgServer> s(new PgServer);
    if (s->start(&failure())) instance() = std::move(s);
  }
  return instance().get();
}

const std::string& PgServer::why() {
  return failure();
}

bool PgServer::start(std::string* why) {
  bin_ = find_bin();
  if (bin_.empty()) {
    *why = "PostgreSQL's initdb was not found (Debian package postgresql)";
    return false;
  }
  char tmpl[] = "/tmp/tessaly-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *why = "cannot make a temporary folder";
    return false;
  }
  // Set as soon as the folder exists, so the destructor removes it whichever later step fails.
  root_ = tmpl;
  // The server refuses to run as root: then it runs as nobody, who gets the folder.
  const passwd* user = nullptr;
  if (::geteuid() == 0) {
    user = ::getpwnam("nobody");
    if (!user || ::chown(root_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      *why = "cannot give the server's folder to the user nobody";
      return false;
    }
  }
  const std::string log = root_ + "/server.log";
  const std::string data = root_ + "/data";
  if (run_as(user,
             {bin_ + "/initdb", "-D", data, "-U", "tessaly", "--auth=trust", "-E", "UTF8",
              "--locale=C", "--no-sync"},
             log) != 0) {
    *why = "initdb failed:\n" + read_file_bytes(log);
    return false;
  }
  // A socket in the folder and no TCP; nothing here needs to survive a crash.
  if (run_as(
          user,
          {bin_ + "/pg_ctl", "-D", data, "-l", log, "-w", "-t", "60", "-o",
           "-k " + root_ + " -c listen_addresses= -c fsync=off -c full_page_writes=off", "start"},
          log) != 0) {
    *why = "the server did not start:\n" + read_file_bytes(log);
    // A start that ran past its 60 seconds can leave a server behind, and with running_ still
    // false the destructor would not stop it.
    run_as(user, {bin_ + "/pg_ctl", "-D", data, "-m", "immediate", "stop"}, log);
    return false;
  }
  running_ = true;
  return true;
}

PgServer::~PgServer() {
  // The stop waits (-w), so the folder is not deleted under a running server.
  if (running_) {
    const passwd* user = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    run_as(user, {bin_ + "/pg_ctl", "-D", root_ + "/data", "-m", "immediate", "-w", "stop"},
           "/dev/null");
  }
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

ProgramRun PgServer::psql(const std::string& db, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-X", "-q", "-h", root_, "-U", "tessaly", "-d", db};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(bin_ + "/psql", all);
}

ProgramRun PgServer::load_into_empty(const std::string& script, std::string* db) {
  *db = "postgres";
  // psql runs -c and -f in the order given. What an earlier load put into the schema is gone after
  // this call, so it must be read before.
  return psql(*db, {"-v", "ON_ERROR_STOP=1", "-c",
                    "DROP SCHEMA public CASCADE; CREATE SCHEMA public", "-f", script});
}

PgServer::Rows PgServer::query(const std::string& db, const std::string& select) {
  return queries(db, {select})[0];
}

std::vector<PgServer::Rows> PgServer::queries(const std::string& db,
                                              const std::vector<std::string>& selects) {
  // After each result a line that COPY's text format cannot produce (its backslashes are
  // always followed by a letter, a digit or another backslash).
  const std::string kEnd = "\\#";
  std::string script;
  for (const std::string& select : selects)
    script += "COPY (" + select + ") TO STDOUT;\n\\echo '\\\\#'\n";
  std::vector<std::string> all = {
      "-X", "-q", "-h", root_, "-U", "tessaly", "-d", db, "-v", "ON_ERROR_STOP=1", "-f", "-"};
  ProgramRun r = run_program(bin_ + "/psql", all, script);
  if (r.status != 0) throw std::runtime_error("query failed:\n" + script + "\n" + r.err);
  // The last element is the result being filled, and an end line opens the next. Two selects: 1
  // element at first, 3 after both end lines, 2 after pop_back. A select without rows leaves an
  // empty Rows in its place.
  std::vector<Rows> results(1);
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(at, end - at);
    at = end + 1;
    if (line == kEnd) {
      results.emplace_back();
      continue;
    }
    std::vector<std::string> fields;
    // A tab inside a value arrives as \t, so a raw tab is a separator. An empty line still gives
    // one empty field.
    for (size_t from = 0;;) {
      size_t tab = line.find('\t', from);
      std::string f = line.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
      fields.push_back(f == "\\N" ? kNull : unescape_copy_field(f));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    results.back().push_back(std::move(fields));
  }
  results.pop_back();  // what followed the last end line: nothing
  if (results.size() != selects.size())
    throw std::runtime_error("psql gave " + std::to_string(results.size()) + " results for " +
                             std::to_string(selects.size()) + " queries");
  return results;
}

}  // namespace tessaly::testing
