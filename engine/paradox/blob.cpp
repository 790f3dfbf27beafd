#include "paradox/blob.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/byte_order.h"
#include "paradox/codec.h"
#include "paradox/crypt.h"
#include "tessaly/error.h"

namespace tessaly::paradox {
namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kSlots = 64;
constexpr uint32_t kFirstDataPara = 21;  // after the 12-byte head and 64 five-byte slots
constexpr uint32_t kParas = kBlock / 16;
constexpr size_t kSharedMax = 2048;  // larger values get blocks of their own
constexpr size_t kSingleHead = 9;    // type, block count, length, modification number
constexpr size_t kGraphicPrefix = 8;

struct Pointer {
  uint32_t offset, length;
  uint16_t mod;
};

Pointer pointer_of(const FieldLayout& f, const char* field) {
  const char* p = field + f.size - 10;
  return Pointer{get_le32(p), get_le32(p + 4), get_le16(p + 8)};
}

// Which paragraphs of shared block `b` hold values, and its first free slot (-1: none).
int shared_block_use(const std::string& b, bool (&used)[kParas]) {
  std::fill(std::begin(used), std::end(used), false);
  int free_slot = -1;
  for (uint32_t s = 0; s < kSlots; ++s) {
    const char* e = b.data() + 12 + s * 5;
    uint32_t at = static_cast<unsigned char>(e[0]), n = static_cast<unsigned char>(e[1]);
    if (n == 0) {
      if (free_slot < 0) free_slot = static_cast<int>(s);
      continue;
    }
    for (uint32_t k = at; k < at + n && k < kParas; ++k) used[k] = true;
  }
  return free_slot;
}

// A free slot and the first run of `paras` free paragraphs in shared block `b`; when there is
// none, *room says what the block can take: its longest run of free paragraphs, 0 without a
// free slot.
bool place_in_shared_block(const std::string& b, uint32_t paras, uint32_t* slot, uint32_t* para,
                           uint16_t* room) {
  bool used[kParas];
  const int free_slot = shared_block_use(b, used);
  *room = 0;
  if (free_slot < 0) return false;
  uint32_t run = 0;
  for (uint32_t k = kFirstDataPara; k < kParas; ++k) {
    run = used[k] ? 0 : run + 1;
    *room = std::max(*room, static_cast<uint16_t>(run));
    if (run == paras) {
      *slot = static_cast<uint32_t>(free_slot);
      *para = k + 1 - paras;
      return true;
    }
  }
  return false;
}

}  // namespace

BlobFile::BlobFile(TxFile* file, uint32_t key) : file_(file), key_(key) {
  if (!file_ || key_ == 0) return;
  // pxlib and others write the .mb of an encrypted table in clear; Paradox encrypts it.
  char head[3] = {};
  if (file_->read_at(0, head, 3) == 3 && head[0] == 0 && get_le16(head + 1) == 1) return;
  encrypted_ = true;
}

const std::string& BlobFile::path() const {
  return file_->path();
}

std::string BlobFile::empty_file() {
  std::string b(kBlock, '\0');
  const unsigned char head[] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x82, 0x73, 0x02, 0x00, 0x29, 0x00,
                                0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x40, 0x00, 0x00, 0x08};
  std::memcpy(b.data(), head, sizeof head);
  return b;
}

std::string BlobFile::read_block(uint32_t n) {
  // The last block may be cut short after the end of its value; the rest reads as zeros.
  std::string b(kBlock, '\0');
  if (file_->read_at(uint64_t{n} * kBlock, b.data(), kBlock) == 0)
    throw Error::corrupt(path(), "block " + std::to_string(n) + " lies past the end of the file");
  if (encrypted_) decrypt_blob_block(b.data(), kBlock, key_);
  return b;
}

void BlobFile::write_block(uint32_t n, std::string block) {
  if (encrypted_) encrypt_blob_block(block.data(), kBlock, key_);
  file_->write_at(uint64_t{n} * kBlock, block.data(), kBlock);
}

std::string BlobFile::read(const FieldLayout& f, const char* field) {
  const bool graphic = f.type == kGraphicType;
  const size_t lead = f.size - 10u;
  Pointer ptr = pointer_of(f, field);
  if (ptr.length == 0) return {};
  if (ptr.length <= lead) return std::string(field, ptr.length);
  if (!file_)
    throw Error(ErrorCode::kCorrupt, "the blob file (.mb) is missing", ErrorPlace{"", -1, f.name});
  auto bad = [&](const std::string& what) {
    return Error(ErrorCode::kCorrupt, "blob at offset " + std::to_string(ptr.offset) + ": " + what,
                 ErrorPlace{path(), -1, f.name});
  };
  const uint32_t block = ptr.offset >> 12;
  const uint32_t index = ptr.offset & 0xFF;
  if (block == 0) throw bad("points into the file header");
  if (uint64_t{block} * kBlock >= file_->size()) throw bad("points past the end of the file");
  std::string b = read_block(block);
  std::string data;
  if (b[0] == kSingle) {
    if (index != 0xFF) throw bad("a single-value block addressed with a slot number");
    uint32_t stored = get_le32(b.data() + 3);
    uint32_t blocks = get_le16(b.data() + 1);
    if (stored != ptr.length)
      throw bad("length " + std::to_string(stored) + " in the block, " +
                std::to_string(ptr.length) + " in the record");
    if (kSingleHead + stored > uint64_t{blocks} * kBlock) throw bad("value longer than its blocks");
    if (encrypted_) {
      std::string all = b;
      for (uint32_t i = 1; i < blocks; ++i) all += read_block(block + i);
      data = all.substr(kSingleHead, stored);
    } else {
      data.assign(stored, '\0');
      file_->read_exact(uint64_t{block} * kBlock + kSingleHead, data.data(), stored);
    }
  } else if (b[0] == kShared) {
    if (index >= kSlots) throw bad("slot number " + std::to_string(index) + " out of range");
    const char* e = b.data() + 12 + index * 5;
    uint32_t start = static_cast<unsigned char>(e[0]) * 16u;
    uint32_t paras = static_cast<unsigned char>(e[1]);
    if (paras == 0) throw bad("slot " + std::to_string(index) + " is empty");
    if (ptr.length > paras * 16 || start < kFirstDataPara * 16 || start + ptr.length > kBlock)
      throw bad("slot " + std::to_string(index) + " does not hold " + std::to_string(ptr.length) +
                " bytes");
    data = b.substr(start, ptr.length);
  } else {
    throw bad("block " + std::to_string(block) + " of type " +
              std::to_string(static_cast<unsigned char>(b[0])) + " holds no value");
  }
  if (graphic) {
    if (data.size() < kGraphicPrefix) throw bad("graphic shorter than its 8-byte prefix");
    data.erase(0, kGraphicPrefix);
  }
  return data;
}

void BlobFile::set_room(uint32_t block, uint16_t room) {
  if (room_.size() <= block) room_.resize(size_t{block} + 1, 0);
  if (room_[block] > 0) open_.erase({room_[block], ~block});
  room_[block] = room;
  if (room > 0) open_.insert({room, ~block});
}

void BlobFile::load_map() {
  if (!map_.empty()) return;
  open_.clear();
  room_.clear();
  free_from_ = 1;
  const uint64_t size = file_->size();
  const uint32_t blocks = static_cast<uint32_t>((size + kBlock - 1) / kBlock);
  map_.assign(std::max<uint32_t>(blocks, 1), kInside);
  map_[0] = kHeader;
  uint32_t i = 1;
  while (i < blocks) {
    std::string b;
    if (encrypted_) {
      b = read_block(i);
    } else {
      b.assign(kSingleHead, '\0');
      file_->read_at(uint64_t{i} * kBlock, b.data(), kSingleHead);
    }
    uint32_t count = std::max<uint32_t>(get_le16(b.data() + 1), 1);
    count = std::min(count, blocks - i);
    switch (b[0]) {
      case kSingle:
        map_[i] = kSingle;
        next_mod_ =
            std::max<uint16_t>(next_mod_, static_cast<uint16_t>(get_le16(b.data() + 7) + 1));
        i += count;
        break;
      case kShared:
        map_[i] = kShared;
        set_room(i, kParas - kFirstDataPara);  // not yet known
        ++i;
        break;
      case kFree:
        std::fill(map_.begin() + i, map_.begin() + i + count, kFree);
        i += count;
        break;
      default:
        ++i;  // unknown content: left alone
    }
  }
}

uint32_t BlobFile::allocate_run(uint32_t blocks) {
  uint32_t run = 0;
  bool seen_free = false;
  for (uint32_t i = std::max<uint32_t>(free_from_, 1); i < map_.size(); ++i) {
    run = map_[i] == kFree ? run + 1 : 0;
    if (run == 1 && !seen_free) {
      free_from_ = i;
      seen_free = true;
    }
    if (run == blocks) return i + 1 - blocks;
  }
  if (!seen_free) free_from_ = static_cast<uint32_t>(map_.size() + blocks);
  uint32_t start = static_cast<uint32_t>(map_.size());
  map_.resize(start + blocks, kInside);
  return start;
}

uint32_t BlobFile::store_single(const std::string& data, uint16_t mod) {
  const uint32_t blocks = static_cast<uint32_t>((kSingleHead + data.size() + kBlock - 1) / kBlock);
  const uint32_t start = allocate_run(blocks);
  std::string buf(size_t{blocks} * kBlock, '\0');
  buf[0] = kSingle;
  put_le16(buf.data() + 1, static_cast<uint16_t>(blocks));
  put_le32(buf.data() + 3, static_cast<uint32_t>(data.size()));
  put_le16(buf.data() + 7, mod);
  std::memcpy(buf.data() + kSingleHead, data.data(), data.size());
  if (encrypted_) {
    for (uint32_t i = 0; i < blocks; ++i)
      write_block(start + i, buf.substr(size_t{i} * kBlock, kBlock));
  } else {
    file_->write_at(uint64_t{start} * kBlock, buf.data(), buf.size());
  }
  std::fill(map_.begin() + start, map_.begin() + start + blocks, kInside);
  map_[start] = kSingle;
  return start * kBlock + 0xFF;
}

uint32_t BlobFile::store_shared(const std::string& data, uint16_t mod) {
  const uint32_t paras = static_cast<uint32_t>((data.size() + 15) / 16);
  uint32_t block = 0, slot = 0, para = 0;
  std::string b;
  const std::pair<uint16_t, uint32_t> fits{static_cast<uint16_t>(paras), 0};
  for (auto it = open_.lower_bound(fits); it != open_.end(); it = open_.lower_bound(fits)) {
    const uint32_t i = ~it->second;
    b = read_block(i);
    uint16_t room = 0;
    if (place_in_shared_block(b, paras, &slot, &para, &room)) {
      block = i;
      break;
    }
    set_room(i, room);  // now known exactly
  }
  if (block == 0) {
    block = allocate_run(1);
    b.assign(kBlock, '\0');
    b[0] = kShared;
    put_le16(b.data() + 1, 1);
    uint16_t room = 0;
    place_in_shared_block(b, paras, &slot, &para, &room);
    map_[block] = kShared;
    set_room(block, static_cast<uint16_t>(kParas - kFirstDataPara - paras));
  }
  char* e = b.data() + 12 + slot * 5;
  e[0] = static_cast<char>(para);
  e[1] = static_cast<char>(paras);
  put_le16(e + 2, mod);
  e[4] = static_cast<char>(data.size() % 16 == 0 ? 16 : data.size() % 16);
  std::memcpy(b.data() + para * 16, data.data(), data.size());
  write_block(block, std::move(b));
  return block * kBlock + slot;
}

void BlobFile::write(const FieldLayout& f, const std::string& value, char* field) {
  std::memset(field, 0, f.size);
  if (value.empty()) return;
  const size_t lead = f.size - 10u;
  std::string stored;
  if (f.type == kGraphicType) {
    stored.assign(kGraphicPrefix, '\0');
    stored[0] = 1;
    stored[3] = 1;
    put_le32(stored.data() + 4, static_cast<uint32_t>(value.size()));
  }
  stored += value;
  if (stored.size() > 0xFFFFFFF0u)
    throw Error(ErrorCode::kInvalid,
                "a blob value of " + std::to_string(stored.size()) + " bytes is too large",
                ErrorPlace{"", -1, f.name});
  char* p = field + lead;
  if (stored.size() <= lead && f.type != kGraphicType) {
    std::memcpy(field, stored.data(), stored.size());
    put_le32(p + 4, static_cast<uint32_t>(stored.size()));
    return;
  }
  if (!file_)
    throw Error(ErrorCode::kCorrupt, "the blob file (.mb) is missing", ErrorPlace{"", -1, f.name});
  std::memcpy(field, value.data(), std::min(lead, value.size()));
  load_map();
  uint16_t mod = next_mod_++;
  if (next_mod_ == 0) next_mod_ = 1;
  uint32_t offset =
      stored.size() <= kSharedMax ? store_shared(stored, mod) : store_single(stored, mod);
  put_le32(p, offset);
  put_le32(p + 4, static_cast<uint32_t>(stored.size()));
  put_le16(p + 8, mod);
}

void BlobFile::release(const FieldLayout& f, const char* field) {
  Pointer ptr = pointer_of(f, field);
  if (ptr.length <= f.size - 10u || ptr.offset == 0 || !file_) return;
  load_map();
  const uint32_t block = ptr.offset >> 12;
  if (block == 0 || block >= map_.size())
    throw Error(ErrorCode::kCorrupt,
                "blob pointer " + std::to_string(ptr.offset) + " lies outside the blob file",
                ErrorPlace{path(), -1, f.name});
  std::string b = read_block(block);
  if (b[0] == kSingle) {
    uint32_t count = std::min<uint32_t>(std::max<uint16_t>(get_le16(b.data() + 1), 1),
                                        static_cast<uint32_t>(map_.size()) - block);
    for (uint32_t i = 0; i < count; ++i) {
      std::string fb = i == 0 ? b : read_block(block + i);
      fb[0] = kFree;
      put_le16(fb.data() + 1, 1);
      write_block(block + i, std::move(fb));
      map_[block + i] = kFree;
    }
    free_from_ = std::min(free_from_, block);
  } else if (b[0] == kShared) {
    uint32_t index = ptr.offset & 0xFF;
    if (index >= kSlots) return;
    std::memset(b.data() + 12 + index * 5, 0, 5);
    bool empty = true;
    for (uint32_t s = 0; s < kSlots && empty; ++s) empty = b[12 + s * 5 + 1] == 0;
    if (empty) {
      b.assign(kBlock, '\0');
      b[0] = kFree;
      put_le16(b.data() + 1, 1);
      map_[block] = kFree;
      free_from_ = std::min(free_from_, block);
      set_room(block, 0);
    } else {
      set_room(block, kParas - kFirstDataPara);  // the freed slot may make room anywhere
    }
    write_block(block, std::move(b));
  }
}

}  // namespace tessaly::paradox
