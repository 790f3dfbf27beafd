// bench_measure: runs a command with its standard output and error sent to files and prints its
// wall time and CPU time (user + system) in seconds, its peak resident memory in KiB (from the
// kernel's accounting of the child), its exit status and the bytes it read through read calls
// (rchar of /proc/PID/io, page cache hits included, so a warm file still counts):
//   bench_measure OUT ERR COMMAND [ARGS...]  ->  "0.4123 0.4010 20480 0 1048576"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The child's rchar, read while it is a zombie (its counters stay until it is reaped); -1 when
// the kernel keeps no such accounting.
long long bench_child_rchar(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  long long rchar = -1;
  char line[128];
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "rchar:", 6) == 0) rchar = std::atoll(line + 6);
  std::fclose(f);
  return rchar;
}

}  // namespace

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
  siginfo_t info{};
  if (pid < 0 || ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    std::perror("bench_measure");
    return 1;
  }
  long long rchar = bench_child_rchar(pid);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) < 0) {
    std::perror("bench_measure");
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  double cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
  std::printf("%.4f %.4f %ld %d %lld\n", seconds, cpu, usage.ru_maxrss, code, rchar);
  return 0;
}
