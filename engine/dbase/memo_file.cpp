#include "dbase/memo_file.h"

#include <algorithm>
#include <cstring>

#include "core/byte_order.h"
#include "dbase/header.h"
#include "tessaly/error.h"

namespace tessaly::dbase {
namespace {

constexpr uint32_t kHeaderSize = 512;
constexpr uint64_t kMaxMemo = 256u << 20;  // a memo larger than this is taken as damage

bool dbt4_signature(const char* p) {
  return static_cast<unsigned char>(p[0]) == 0xFF && static_cast<unsigned char>(p[1]) == 0xFF &&
         p[2] == 0x08 && p[3] == 0x00;
}

std::string where(uint32_t block) {
  return "memo block " + std::to_string(block);
}

}  // namespace

MemoFile::MemoFile(std::unique_ptr<TxFile> file, MemoKind kind)
    : file_(std::move(file)), kind_(kind) {
  reload();
}

void MemoFile::reload() {
  char h[32] = {};
  size_t got = file_->read_at(0, h, sizeof h);
  if (got < 8) throw Error::corrupt(file_->path(), "the memo file is too short for its header");
  switch (kind_) {
    case MemoKind::kDbt3:
      block_size_ = 512;
      next_free_ = get_le32(h);
      break;
    case MemoKind::kDbt4: {
      next_free_ = get_le32(h);
      uint16_t bs = got >= 22 ? get_le16(h + 20) : 0;
      block_size_ = bs >= 64 && bs % 64 == 0 ? bs : 512;
      break;
    }
    case MemoKind::kFpt:
      next_free_ = get_be32(h);
      block_size_ = get_be16(h + 6);
      if (block_size_ == 0)
        throw Error::corrupt(file_->path(), "the memo file gives a block size of 0");
      break;
  }
}

std::string MemoFile::header_bytes() {
  std::string h(static_cast<size_t>(first_block()) * block_size_, '\0');
  file_->read_at(0, h.data(), h.size());
  return h;
}

void MemoFile::clear() {
  file_->truncate(static_cast<uint64_t>(first_block()) * block_size_);
  set_next_free(first_block());
}

void MemoFile::create(Env& env, const std::string& path, MemoKind kind, uint32_t block_size,
                      const std::string& table_stem) {
  std::string h(kHeaderSize, '\0');
  switch (kind) {
    case MemoKind::kDbt3:
      put_le32(h.data(), 1);
      h[16] = 0x03;
      break;
    case MemoKind::kDbt4: {
      if (block_size == 0) block_size = 512;
      put_le32(h.data(), 1);
      std::string stem = table_stem.substr(0, 8);
      std::memcpy(h.data() + 8, stem.data(), stem.size());
      h[18] = 0x02;
      h[19] = 0x01;
      put_le16(h.data() + 20, static_cast<uint16_t>(block_size));
      if (block_size > kHeaderSize) h.resize(block_size, '\0');
      break;
    }
    case MemoKind::kFpt:
      if (block_size == 0) block_size = 64;
      put_be32(h.data(), (kHeaderSize + block_size - 1) / block_size);
      put_be16(h.data() + 6, static_cast<uint16_t>(block_size));
      break;
  }
  auto f = env.open(path, OpenMode::kCreate);
  try {
    f->write_at(0, h.data(), h.size());
  } catch (...) {
    f.reset();
    try {
      env.remove(path);
    } catch (const Error&) {
    }
    throw;
  }
}

MemoFile::Memo MemoFile::read(uint32_t block) {
  const std::string& path = file_->path();
  uint64_t size = file_->size();
  uint64_t offset = static_cast<uint64_t>(block) * block_size_;
  // Some writers point into the header area for empty memos; readers accept any block inside
  // the file, and so does this one.
  if (block == 0 || offset >= size)
    throw Error::corrupt(path, where(block) + " lies outside the memo file (" +
                                   std::to_string(size / block_size_) + " blocks)");
  Memo memo;
  char head[8] = {};
  size_t got = file_->read_at(offset, head, sizeof head);
  if (kind_ == MemoKind::kFpt) {
    if (got < 8) throw Error::corrupt(path, where(block) + " is cut off by the end of the file");
    uint32_t type = get_be32(head);
    uint64_t length = get_be32(head + 4);
    if (length > size - offset - 8 || length > kMaxMemo)
      throw Error::corrupt(path, where(block) + " claims " + std::to_string(length) +
                                     " bytes, more than the file holds");
    // Some writers point into the header area for empty memos, which reads as nothing there;
    // anything else inside the header is no memo.
    if (block < first_block() && length != 0)
      throw Error::corrupt(path, where(block) + " lies in the memo file's header");
    memo.text = type == kFptText;
    memo.type = type;
    memo.data.resize(length);
    file_->read_exact(offset + 8, memo.data.data(), length);
    return memo;
  }
  if (got == 8 && dbt4_signature(head)) {
    uint64_t length = get_le32(head + 4);
    if (length < 8 || length - 8 > size - offset - 8 || length > kMaxMemo)
      throw Error::corrupt(path, where(block) + " claims " + std::to_string(length) +
                                     " bytes, which the file does not hold");
    memo.data.resize(length - 8);
    file_->read_exact(offset + 8, memo.data.data(), length - 8);
    return memo;
  }
  // dBASE III: text up to the first 0x1A, which must come before the end of the file. (A dBASE
  // IV block without its signature is read the same way: some writers keep dBASE III memos
  // beside dBASE IV tables.)
  char chunk[4096];
  while (offset < size) {
    size_t n = file_->read_at(offset, chunk, sizeof chunk);
    if (n == 0) break;
    const char* end = static_cast<const char*>(std::memchr(chunk, 0x1A, n));
    if (end) {
      memo.data.append(chunk, static_cast<size_t>(end - chunk));
      return memo;
    }
    memo.data.append(chunk, n);
    offset += n;
    if (memo.data.size() > kMaxMemo) throw Error::corrupt(path, where(block) + " has no end mark");
  }
  throw Error::corrupt(path, where(block) + " runs to the end of the file without an end mark");
}

uint32_t MemoFile::blocks_used(uint32_t block) {
  if (block < first_block()) return 0;
  uint64_t offset = static_cast<uint64_t>(block) * block_size_;
  if (offset >= file_->size()) return 0;
  try {
    char head[8] = {};
    size_t got = file_->read_at(offset, head, sizeof head);
    uint64_t bytes = 0;
    if (kind_ == MemoKind::kFpt) {
      if (got < 8) return 0;
      bytes = 8 + static_cast<uint64_t>(get_be32(head + 4));
    } else if (got == 8 && dbt4_signature(head)) {
      bytes = get_le32(head + 4);
    } else {
      bytes = read(block).data.size() + 1;  // the 0x1A that ended it
    }
    return static_cast<uint32_t>((bytes + block_size_ - 1) / block_size_);
  } catch (const Error&) {
    return 0;
  }
}

void MemoFile::set_next_free(uint32_t next) {
  char b[4];
  if (kind_ == MemoKind::kFpt)
    put_be32(b, next);
  else
    put_le32(b, next);
  file_->write_at(0, b, 4);
  next_free_ = next;
}

uint32_t MemoFile::write(uint32_t old_block, std::string_view data, uint32_t fpt_type) {
  std::string payload;
  switch (kind_) {
    case MemoKind::kDbt3:
      if (data.find('\x1A') != std::string_view::npos)
        throw Error(ErrorCode::kInvalid,
                    "a dBASE III memo cannot hold the byte 0x1A (it ends the memo)",
                    ErrorPlace{file_->path(), -1, ""});
      payload.assign(data);
      payload += "\x1A\x1A";
      break;
    case MemoKind::kDbt4:
      payload.resize(8);
      payload[0] = payload[1] = static_cast<char>(0xFF);
      payload[2] = 0x08;
      payload[3] = 0x00;
      put_le32(payload.data() + 4, static_cast<uint32_t>(data.size() + 8));
      payload.append(data);
      break;
    case MemoKind::kFpt:
      payload.resize(8);
      put_be32(payload.data(), fpt_type);
      put_be32(payload.data() + 4, static_cast<uint32_t>(data.size()));
      payload.append(data);
      break;
  }
  uint64_t blocks64 = (payload.size() + block_size_ - 1) / block_size_;
  if (blocks64 > 0xFFFFFFFFu / 2)
    throw Error(ErrorCode::kInvalid, "the memo is too large for the memo file",
                ErrorPlace{file_->path(), -1, ""});
  auto blocks = static_cast<uint32_t>(blocks64);
  payload.resize(static_cast<size_t>(blocks) * block_size_, '\0');

  if (old_block != 0 && blocks <= blocks_used(old_block)) {
    file_->write_at(static_cast<uint64_t>(old_block) * block_size_, payload.data(), payload.size());
    return old_block;
  }
  // Append after everything in use; a header pointer that lags behind the file is not trusted.
  uint64_t in_file = (file_->size() + block_size_ - 1) / block_size_;
  uint64_t at = std::max<uint64_t>({next_free_, in_file, first_block()});
  if (at + blocks > 0xFFFFFFFFu)
    throw Error(ErrorCode::kInvalid, "the memo file is full (block numbers exhausted)",
                ErrorPlace{file_->path(), -1, ""});
  file_->write_at(at * block_size_, payload.data(), payload.size());
  set_next_free(static_cast<uint32_t>(at + blocks));
  return static_cast<uint32_t>(at);
}

}  // namespace tessaly::dbase
