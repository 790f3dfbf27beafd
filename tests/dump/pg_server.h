// A PostgreSQL server of the tests' own: a cluster made with initdb in a temporary folder,
// listening only on a socket there, run by an unprivileged user when the tests run as root
// (the server refuses root), stopped and removed when the test program ends. One per test
// program: tests make a database each.
#pragma once

#include <string>
#include <vector>

#include "common/run_program.h"

namespace tessaly::testing {

class PgServer {
 public:
  // The program's server, started on first use; nullptr when it cannot start (why() says why).
  static PgServer* get();
  static const std::string& why();

  // The program's one database emptied (making a database takes a checkpoint: slow), then the
  // psql script `script` run there with ON_ERROR_STOP, in one psql; *db gets its name.
  ProgramRun load_into_empty(const std::string& script, std::string* db);
  // psql on database `db` with `args` after the connection options.
  ProgramRun psql(const std::string& db, const std::vector<std::string>& args);
  // The rows of `select` as COPY's text format gives them, each a list of fields; NULL is
  // kNull.
  using Rows = std::vector<std::vector<std::string>>;
  Rows query(const std::string& db, const std::string& select);
  // The rows of each of `selects`, all through one psql (a process each costs more than most
  // of the queries).
  std::vector<Rows> queries(const std::string& db, const std::vector<std::string>& selects);

  static const std::string kNull;

  ~PgServer();

 private:
  PgServer() = default;
  bool start(std::string* why);

  std::string bin_;   // the folder of initdb, pg_ctl, psql
  std::string root_;  // the temporary folder: data/, the socket, the log
  bool running_ = false;
};

}  // namespace tessaly::testing
