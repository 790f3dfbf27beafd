// bench_measure: runs a command with its standard output and error sent to files and prints its
// wall time and CPU time (user + system) in seconds, its peak resident memory in KiB (from the
// kernel's accounting of the child) and its exit status:
//   bench_measure OUT ERR COMMAND [ARGS...]  ->  "0.4123 0.4010 20480 0"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_measure OUT ERR COMMAND [ARGS...]\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(argv[3], argv + 3);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) < 0) {
    std::perror("bench_measure");
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  double cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
  std::printf("%.4f %.4f %ld %d\n", seconds, cpu, usage.ru_maxrss, code);
  return 0;
}
