// The .mb blob file of a table: memo, BLOB, formatted memo, OLE and graphic values. A blob
// field in the record holds the value's first bytes and a 10-byte pointer (offset with the
// slot index in its low byte, length, modification number); values longer than the part in
// the record live in the .mb, small ones in shared 4 KiB blocks of up to 64 slots (type 3),
// large ones in runs of whole blocks (type 2).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "paradox/layout.h"
#include "tessaly/txfile.h"

namespace tessaly::paradox {

class BlobFile {
 public:
  // `file` may be null when the table has no .mb; reading a value stored there then fails.
  // `key` is the table's encryption key (0: clear); an encrypted table's .mb may be clear.
  BlobFile(TxFile* file, uint32_t key);

  // The value of blob field `f` whose record bytes start at `field`. Graphic values come
  // without the 8-byte prefix stored before the image. Throws kCorrupt naming the .mb.
  std::string read(const FieldLayout& f, const char* field);

  // Stores `value` for field `f` and fills its record bytes (the old value must have been
  // released first). An empty value is NULL.
  void write(const FieldLayout& f, const std::string& value, char* field);

  // Gives back the .mb space the field's pointer refers to (nothing when it is in the record).
  void release(const FieldLayout& f, const char* field);

  // Forgets what is known of the file's blocks (after a rolled-back write).
  void reset() {
    map_.clear();
    open_.clear();
    room_.clear();
  }

  // A new, empty .mb file's bytes.
  static std::string empty_file();

 private:
  enum Kind : uint8_t { kHeader = 0, kSingle = 2, kShared = 3, kFree = 4, kInside = 9 };
  std::string read_block(uint32_t n);
  void write_block(uint32_t n, std::string block);
  void load_map();
  uint32_t allocate_run(uint32_t blocks);
  uint32_t store_shared(const std::string& data, uint16_t mod);
  uint32_t store_single(const std::string& data, uint16_t mod);
  const std::string& path() const;

  TxFile* file_;
  uint32_t key_;
  bool encrypted_ = false;
  // What a shared block may still take: at most `room` free paragraphs in one run (0: none,
  // or no free slot). An upper bound, made exact when a value does not fit.
  void set_room(uint32_t block, uint16_t room);
  std::vector<uint8_t> map_;  // Kind of every 4 KiB block; empty until a write needs it
  // So that a write neither reads every shared block for a place nor walks the whole map for a
  // free block (which made a write of many values take time growing with the square of
  // their number): shared blocks by room (then the latest block first), each block's room,
  // and no free block below free_from_.
  std::set<std::pair<uint16_t, uint32_t>> open_;  // room, ~block
  std::vector<uint16_t> room_;
  uint32_t free_from_ = 1;
  uint16_t next_mod_ = 1;
};

}  // namespace tessaly::paradox
