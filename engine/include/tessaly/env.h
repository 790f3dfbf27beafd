// The one seam through which the engine touches the file system. Every format reads and writes
// through File objects that an Env opens, so tests can substitute an Env that fails writes
// (a full disk), refuses renames, or counts what was touched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {

// Advisory byte-range locks that other processes see (on Linux, open file description locks,
// which other programs' fcntl locks and Samba's mapping of Windows locks meet).
enum class LockKind { kShared, kExclusive };

// A random-access file. All methods throw tessaly::Error (kIo) on failure, naming the path.
class File {
 public:
  virtual ~File() = default;
  virtual const std::string& path() const = 0;
  // Reads up to n bytes at offset; returns how many were read (fewer only at the end of file).
  virtual size_t read_at(uint64_t offset, void* buf, size_t n) = 0;
  // Writes all n bytes at offset, growing the file when needed.
  virtual void write_at(uint64_t offset, const void* buf, size_t n) = 0;
  virtual uint64_t size() = 0;
  virtual void truncate(uint64_t size) = 0;
  virtual void sync() = 0;

  // Takes a lock on [offset, offset + length) (length 0: to the end, however far) for this File, or
  // returns false at once when a lock held through another open of the file conflicts. Locks belong
  // to the File (not the process), so closing another File of the same path keeps them; they vanish
  // when this File is closed or its process ends. A range far past the end does not grow the file.
  // Files that no other process can see (test and in-memory Envs) always succeed.
  virtual bool try_lock(uint64_t offset, uint64_t length, LockKind kind) {
    (void)offset, (void)length, (void)kind;
    return true;
  }
  virtual void unlock(uint64_t offset, uint64_t length) { (void)offset, (void)length; }
  // True when a lock held elsewhere would refuse try_lock(offset, length, kind) now.
  virtual bool lock_conflicts(uint64_t offset, uint64_t length, LockKind kind) {
    (void)offset, (void)length, (void)kind;
    return false;
  }

  // Reads exactly n bytes or throws a kCorrupt error ("unexpected end of file") naming the path.
  void read_exact(uint64_t offset, void* buf, size_t n);
};

enum class OpenMode {
  kRead,           // existing file, read only
  kReadWrite,      // existing file, read and write
  kCreate,         // new empty file, read and write; fails when the file exists
  kCreatePrivate,  // as kCreate, readable by its owner only (temporary copies of table data)
  kTruncate,       // create or empty an existing file, read and write
};

class Env {
 public:
  virtual ~Env() = default;
  virtual std::unique_ptr<File> open(const std::string& path, OpenMode mode) = 0;
  virtual bool exists(const std::string& path) = 0;
  virtual bool is_directory(const std::string& path) = 0;
  // Removes the name; a File already open on it stays usable until it is closed (POSIX
  // unlink), which lets temporary files vanish from the folder the moment they are made.
  virtual void remove(const std::string& path) = 0;                         // throws
  virtual void rename(const std::string& from, const std::string& to) = 0;  // replaces `to`
  virtual std::vector<std::string> list_dir(const std::string& dir) = 0;    // names only
  // A new directory only its owner may enter; throws when the name is taken, so a caller that
  // made it knows the folder is its own.
  virtual void make_dir(const std::string& path) = 0;
  virtual void remove_dir(const std::string& path) = 0;  // an empty one; throws
  // Makes the names created, removed or renamed in `dir` survive a power cut (fsync of the
  // directory); Envs without a disk beneath do nothing.
  virtual void sync_dir(const std::string& dir) { (void)dir; }
  // Size and last change of a file, to notice that another program wrote it; nullopt when it
  // does not exist. Envs without modification times give the size and 0.
  struct Stamp {
    uint64_t size = 0;
    int64_t modified_ns = 0;
    // Which file the name leads to (its inode), so that a file put in its place is told from
    // it; 0 when the Env cannot say.
    uint64_t file_id = 0;
    bool operator==(const Stamp&) const = default;
  };
  virtual std::optional<Stamp> stamp(const std::string& path);
  // Sets a file's modification time (as stamp() gives it); false when this Env or the file
  // system cannot (no times, not the file's owner).
  virtual bool set_modified(const std::string& path, int64_t modified_ns) {
    (void)path;
    (void)modified_ns;
    return false;
  }

  // The path as it exists on disk: the exact name when that file exists, else the one file in
  // the same directory whose name matches without regard to letter case (ORDERS.DBF for
  // orders.dbf). nullopt when neither exists.
  std::optional<std::string> resolve(const std::string& path);

  // The process-wide Env over the real file system.
  static Env* default_env();
};

// resolve() against a listing of the path's folder already at hand: `p` itself when its name
// is among `names`, else the first name that matches without regard to letter case.
std::optional<std::string> resolve_in(const std::string& p, const std::vector<std::string>& names);

// Path helpers (POSIX "/" delimiter).
namespace path {
std::string directory(const std::string& p);  // "" when p has no "/"
std::string filename(const std::string& p);
std::string extension(const std::string& p);  // with the dot, as written: ".DBF"; "" if none
std::string replace_extension(const std::string& p, const std::string& ext);  // ext with dot
std::string join(const std::string& dir, const std::string& name);
}  // namespace path

}  // namespace tessaly
