// Runs one of the built programs as a child process with given arguments and standard input,
// detached from any terminal (so a password prompt finds none), and collects what it printed.
// start_program() leaves it running, for tests that run several at once or kill one.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace tessaly::testing {

// How a child process ended and what it printed.
struct ProgramRun {
  int status = -1;  // exit status; -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

// A started child process; finish() waits for it.
struct StartedProgram {
  pid_t pid = -1;
  std::unique_ptr<TempDir> io;  // its standard input, output and error
};

inline StartedProgram start_program(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::string& input = "", const std::string& cwd = "") {
  StartedProgram p;
  p.io = std::make_unique<TempDir>();
  std::string in_path = p.io->file("in"), out_path = p.io->file("out"),
              err_path = p.io->file("err");
  {
    std::ofstream in(in_path, std::ios::binary);
    in << input;
  }
  p.pid = ::fork();
  if (p.pid == 0) {
    ::setsid();
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return p;
}

inline ProgramRun finish(StartedProgram& p) {
  ProgramRun run;
  int wstatus = 0;
  while (::waitpid(p.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  run.out = read_file_bytes(p.io->file("out"));
  run.err = read_file_bytes(p.io->file("err"));
  return run;
}

inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input = "", const std::string& cwd = "") {
  StartedProgram p = start_program(program, args, input, cwd);
  return finish(p);
}

}  // namespace tessaly::testing
