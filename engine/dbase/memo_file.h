// The memo file of a dBASE table: .dbt (dBASE III: text ended by 0x1A in 512-byte blocks;
// dBASE IV and 7: length-prefixed blocks of a size the header gives) or .fpt (FoxPro:
// big-endian header, typed length-prefixed blocks). Records point to memos by block number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tessaly/env.h"
#include "tessaly/txfile.h"

namespace tessaly::dbase {

enum class MemoKind { kDbt3, kDbt4, kFpt };

// FoxPro block types.
constexpr uint32_t kFptPicture = 0;  // binary
constexpr uint32_t kFptText = 1;
constexpr uint32_t kFptObject = 2;

class MemoFile {
 public:
  // Reads the header of an open memo file. Throws kCorrupt when it cannot be a memo file.
  MemoFile(std::unique_ptr<TxFile> file, MemoKind kind);

  // Writes a new, empty memo file at `path` (fails when it exists). `block_size` 0 picks the
  // kind's usual size; `table_stem` is the table name dBASE IV keeps in the header.
  static void create(Env& env, const std::string& path, MemoKind kind, uint32_t block_size,
                     const std::string& table_stem);

  struct Memo {
    std::string data;
    bool text = true;          // FoxPro: the block is typed text; .dbt memos are always "text"
    uint32_t type = kFptText;  // FoxPro block type
  };
  // The memo stored at `block`. Throws kCorrupt naming the file and block when the block lies
  // past the end of the file or its length does not fit.
  Memo read(uint32_t block);

  // Stores `data` and returns its block: in the blocks of `old_block` when it fits there,
  // otherwise appended at the end. `fpt_type` is the FoxPro block type.
  uint32_t write(uint32_t old_block, std::string_view data, uint32_t fpt_type);

  MemoKind kind() const { return kind_; }
  uint32_t block_size() const { return block_size_; }
  TxFile& file() { return *file_; }
  // Re-reads the header (after a rolled-back write).
  void reload();
  // The header bytes, for a packed copy of this file.
  std::string header_bytes();
  // Drops every memo: the file keeps only its header (used on the fresh copy made by pack).
  void clear();

 private:
  uint32_t blocks_used(uint32_t block);  // 0 when the memo cannot be read
  uint32_t first_block() const { return (512 + block_size_ - 1) / block_size_; }
  void set_next_free(uint32_t next);

  std::unique_ptr<TxFile> file_;
  MemoKind kind_;
  uint32_t block_size_ = 512;
  uint32_t next_free_ = 1;
};

}  // namespace tessaly::dbase
