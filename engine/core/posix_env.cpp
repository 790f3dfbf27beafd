// The Env over the real file system (POSIX calls; no buffering of our own, the formats read in
// large chunks themselves).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tessaly/env.h"
#include "tessaly/error.h"

namespace tessaly {
namespace {

// A file descriptor with positioned reads and writes.
class PosixFile : public File {
 public:
  PosixFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  const std::string& path() const override { return path_; }

  size_t read_at(uint64_t offset, void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r =
          ::pread(fd_, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw Error::io(path_, "cannot read");
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  void write_at(uint64_t offset, const void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done,
                           static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw Error::io(path_, "cannot write");
      }
      done += static_cast<size_t>(r);
    }
  }

  uint64_t size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw Error::io(path_, "cannot read the size of");
    return static_cast<uint64_t>(st.st_size);
  }

  void truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw Error::io(path_, "cannot resize");
  }

  void sync() override {
    if (::fdatasync(fd_) != 0) throw Error::io(path_, "cannot flush");
  }

  bool try_lock(uint64_t offset, uint64_t length, LockKind kind) override {
    struct flock fl = range(offset, length, kind == LockKind::kShared ? F_RDLCK : F_WRLCK);
    while (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EACCES) return false;
      throw Error::io(path_, "cannot lock");
    }
    return true;
  }

  void unlock(uint64_t offset, uint64_t length) override {
    struct flock fl = range(offset, length, F_UNLCK);
    while (::fcntl(fd_, F_OFD_SETLK, &fl) != 0)
      if (errno != EINTR) throw Error::io(path_, "cannot unlock");
  }

  bool lock_conflicts(uint64_t offset, uint64_t length, LockKind kind) override {
    struct flock fl = range(offset, length, kind == LockKind::kShared ? F_RDLCK : F_WRLCK);
    while (::fcntl(fd_, F_OFD_GETLK, &fl) != 0)
      if (errno != EINTR) throw Error::io(path_, "cannot test the locks of");
    return fl.l_type != F_UNLCK;
  }

 private:
  static struct flock range(uint64_t offset, uint64_t length, short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);  // 0 would mean "to the end, however far"
    fl.l_pid = 0;                           // required for open file description locks
    return fl;
  }

  std::string path_;
  int fd_;
};

// The system's calls read a path up to its first NUL, so a path holding one names another
// file than the caller thinks: refused outright, whatever let it through above.
void check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw Error(ErrorCode::kInvalid,
                "the path " + path.substr(0, path.find('\0')) + "... holds a NUL character");
}

class PosixEnv : public Env {
 public:
  std::unique_ptr<File> open(const std::string& path, OpenMode mode) override {
    check_path(path);
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead:
        flags |= O_RDONLY;
        break;
      case OpenMode::kReadWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::kCreate:
      case OpenMode::kCreatePrivate:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
      case OpenMode::kTruncate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    }
    errno = 0;
    int fd = ::open(path.c_str(), flags, mode == OpenMode::kCreatePrivate ? 0600 : 0644);
    if (fd < 0) {
      ErrorCode code = errno == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo;
      Error e =
          Error::io(path, mode == OpenMode::kRead ? "cannot open" : "cannot open for writing");
      throw Error(code, e.bare_message());
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      throw Error(ErrorCode::kIo, path + " is a directory, not a file");
    }
    return std::make_unique<PosixFile>(path, fd);
  }

  bool exists(const std::string& path) override {
    check_path(path);
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  bool is_directory(const std::string& path) override {
    check_path(path);
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  void remove(const std::string& path) override {
    check_path(path);
    errno = 0;
    if (::unlink(path.c_str()) != 0) throw Error::io(path, "cannot remove");
  }

  void rename(const std::string& from, const std::string& to) override {
    check_path(from);
    check_path(to);
    errno = 0;
    if (::rename(from.c_str(), to.c_str()) != 0)
      throw Error::io(from, "cannot rename " + to + " from");
  }

  void make_dir(const std::string& path) override {
    check_path(path);
    errno = 0;
    if (::mkdir(path.c_str(), 0700) != 0) throw Error::io(path, "cannot make the directory");
  }

  void remove_dir(const std::string& path) override {
    check_path(path);
    errno = 0;
    if (::rmdir(path.c_str()) != 0) throw Error::io(path, "cannot remove the directory");
  }

  std::optional<Stamp> stamp(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp{static_cast<uint64_t>(st.st_size),
                 int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                 static_cast<uint64_t>(st.st_ino)};
  }

  bool set_modified(const std::string& path, int64_t modified_ns) override {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modified_ns / 1000000000);
    times[1].tv_nsec = static_cast<long>(modified_ns % 1000000000);
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  }

  void sync_dir(const std::string& dir) override {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw Error::io(dir, "cannot open the directory");
    const int r = ::fsync(fd);
    ::close(fd);
    if (r != 0) throw Error::io(dir, "cannot flush the directory");
  }

  std::vector<std::string> list_dir(const std::string& dir) override {
    check_path(dir);
    std::vector<std::string> names;
    errno = 0;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) throw Error::io(dir, "cannot list the directory");
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    return names;
  }
};

}  // namespace

Env* Env::default_env() {
  static PosixEnv env;
  return &env;
}

}  // namespace tessaly
