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

  // The program's one database, emptied (making a database takes a checkpoint: slow).
  std::string empty_database();
  // psql on database `db` with `args` after the connection options.
  ProgramRun psql(const std::string& db, const std::vector<std::string>& args);
  // The rows of `select` as COPY's text format gives them, each a list of fields; NULL is
  // kNull.
  std::vector<std::vector<std::string>> query(const std::string& db, const std::string& select);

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
