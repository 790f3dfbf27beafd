#include "dbase/row_map.h"

#include <algorithm>
#include <bit>

namespace tessaly::dbase {

void RowMap::clear() {
  bits_.clear();
  block_deleted_.clear();
  records_ = 0;
  deleted_total_ = 0;
}

void RowMap::append(bool deleted) {
  uint32_t i = records_++;
  if (i / 64 >= bits_.size()) bits_.push_back(0);
  if (i / kBlock >= block_deleted_.size()) block_deleted_.push_back(0);
  if (deleted) set_deleted(i + 1, true);
}

bool RowMap::deleted(uint32_t recno) const {
  uint32_t i = recno - 1;
  return (bits_[i / 64] >> (i % 64)) & 1;
}

void RowMap::set_deleted(uint32_t recno, bool on) {
  if (deleted(recno) == on) return;
  uint32_t i = recno - 1;
  bits_[i / 64] ^= uint64_t{1} << (i % 64);
  if (on) {
    ++block_deleted_[i / kBlock];
    ++deleted_total_;
  } else {
    --block_deleted_[i / kBlock];
    --deleted_total_;
  }
}

uint32_t RowMap::recno_of(uint64_t index) const {
  uint64_t left = index;  // visible rows still to pass
  uint32_t block = 0;
  for (;; ++block) {
    uint32_t in_block = std::min<uint32_t>(kBlock, records_ - block * kBlock);
    uint32_t live = in_block - block_deleted_[block];
    if (left < live) break;
    left -= live;
  }
  uint32_t word = block * kBlock / 64;
  for (;; ++word) {
    uint32_t in_word = std::min<uint32_t>(64, records_ - word * 64);
    uint64_t mask = in_word == 64 ? ~uint64_t{0} : (uint64_t{1} << in_word) - 1;
    uint64_t live_bits = ~bits_[word] & mask;
    auto live = static_cast<uint64_t>(std::popcount(live_bits));
    if (left < live) {
      for (uint32_t b = 0;; ++b) {
        if (!((live_bits >> b) & 1)) continue;
        if (left == 0) return word * 64 + b + 1;
        --left;
      }
    }
    left -= live;
  }
}

}  // namespace tessaly::dbase
