// The program the crash tests run and stop: one statement on the tables of a folder, through a
// FaultEnv that ends the process at a chosen file-system operation.
//   crash_child DIR DRIVER STATEMENT [CRASH_POINT]
// Without a crash point (or when the statement finishes before reaching it) it prints
// "mutations N", the number of operations the statement made, and exits 0. A statement that
// fails prints its message on standard error and exits 1; a crash exits FaultEnv::kCrashExit.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "core/fault_env.h"
#include "tessaly/sql.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: crash_child DIR DRIVER STATEMENT [CRASH_POINT]\n";
    return 2;
  }
  tessaly::FaultEnv env;
  if (argc == 5) env.crash_after(std::strtoll(argv[4], nullptr, 10));
  try {
    tessaly::OpenOptions options;
    options.env = &env;
    {
      tessaly::Database db(argv[1], argv[2], options);
      tessaly::StatementResult r = db.execute(argv[3]);
      if (r.rows)
        while (r.rows->next()) {
        }
    }
    std::cout << "mutations " << env.mutations() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "crash_child: " << e.what() << "\n";
    return 1;
  }
}
