// tessaly-sql asking for a password on a (pseudo-)terminal: the prompt appears, the answer is
// not echoed, and the encrypted table opens.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/temp_dir.h"

namespace tessaly::testing {
namespace {

// Reads from the terminal's master side until `until` has appeared (or the child closed it),
// giving up after a few seconds.
bool read_until(int master, std::string& transcript, const std::string& until) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (until.empty() || transcript.find(until) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return until.empty();  // EIO: the child has gone
    transcript.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(Password, AskedOnTerminalWithoutEcho) {
  TempDir dir;
  dir.copy_in(TESSALY_CORPUS_DIR "/paradox/generated/crypt7.db");
  std::string tool = TESSALY_BINARY_DIR "/tessaly-sql";
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(tool.c_str(), tool.c_str(), "-d", dir.path().c_str(), "--format", "csv", "-e",
            "SELECT COUNT(*) AS N FROM \"crypt7.db\"", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string transcript;
  bool prompted = read_until(master, transcript, "Password for ");
  if (prompted) {
    EXPECT_NE(transcript.find("crypt7.db: "), std::string::npos) << transcript;
    const char answer[] = "Secret7\n";
    EXPECT_EQ(::write(master, answer, sizeof answer - 1), static_cast<ssize_t>(sizeof answer - 1));
    read_until(master, transcript, "");
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(prompted) << transcript;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << transcript;
  // The terminal turns line ends into CR LF; without the CRs the CSV reads plainly.
  std::erase(transcript, '\r');
  EXPECT_NE(transcript.find("\nN\n400\n"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("Secret7"), std::string::npos) << transcript;
}

}  // namespace
}  // namespace tessaly::testing
