// Runs one of the built programs as a child process with given arguments and standard input,
// detached from any terminal (so a password prompt finds none), and collects what it printed.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace tessaly::testing {

// How a child process ended and what it printed.
struct ProgramRun {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input = "", const std::string& cwd = "") {
  TempDir io;
  std::string in_path = io.file("in"), out_path = io.file("out"), err_path = io.file("err");
  {
    std::ofstream in(in_path, std::ios::binary);
    in << input;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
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
  ProgramRun run;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.out = read_file_bytes(out_path);
  run.err = read_file_bytes(err_path);
  return run;
}

}  // namespace tessaly::testing
