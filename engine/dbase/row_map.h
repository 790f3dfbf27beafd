// Which records of a table are flagged deleted, so that "the n-th visible row" can be turned
// into a record number without reading the table again. One bit per record plus a count per
// block of records keeps it small for tables of any size.
#pragma once

#include <cstdint>
#include <vector>

namespace tessaly::dbase {

class RowMap {
 public:
  void clear();
  void append(bool deleted);
  void set_deleted(uint32_t recno, bool deleted);  // recno 1-based, within records()
  bool deleted(uint32_t recno) const;
  uint32_t records() const { return records_; }
  uint64_t visible() const { return records_ - deleted_total_; }
  // The record number of the visible row at `index` (0-based); index < visible().
  uint32_t recno_of(uint64_t index) const;

 private:
  static constexpr uint32_t kBlock = 4096;  // records per count
  std::vector<uint64_t> bits_;
  std::vector<uint32_t> block_deleted_;
  uint32_t records_ = 0;
  uint64_t deleted_total_ = 0;
};

}  // namespace tessaly::dbase
