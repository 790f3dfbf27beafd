#include "sql/password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "tessaly/error.h"

namespace tessaly::sqltool {
namespace {

// The terminal's settings while echo is off, so an interrupt can give the user echo back.
int g_tty = -1;
struct termios g_saved;

extern "C" void restore_and_reraise(int sig) {
  if (g_tty >= 0) ::tcsetattr(g_tty, TCSAFLUSH, &g_saved);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> ask_on_terminal(const std::string& table) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Echo goes off before the prompt shows, so nothing typed after the prompt is ever echoed.
  struct termios quiet;
  bool echo_off = ::tcgetattr(fd, &g_saved) == 0;
  if (echo_off) {
    quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_tty = fd;
    std::signal(SIGINT, restore_and_reraise);
    std::signal(SIGTERM, restore_and_reraise);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  write_all(fd, "Password for " + table + ": ");
  std::string line;
  bool complete = false;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') {
      complete = true;
      break;
    }
    line += c;
  }
  if (echo_off) {
    ::tcsetattr(fd, TCSANOW, &g_saved);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    g_tty = -1;
  }
  write_all(fd, "\n");
  ::close(fd);
  if (!complete && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string read_password_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || (!std::getline(in, line) && !in.eof()))
    throw Error(ErrorCode::kIo, "cannot read the password file " + path);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

PasswordCallback make_password_callback(std::optional<std::string> from_file) {
  if (from_file) return [password = std::move(*from_file)](const std::string&) { return password; };
  return ask_on_terminal;
}

}  // namespace tessaly::sqltool
