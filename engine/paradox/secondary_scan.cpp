// Reading a keyed table through one of its secondary indexes: the index's entries in range
// name each record by its primary key, and the data block it lay in when the index was written.
#include <cstring>

#include "paradox/table.h"

namespace tessaly::paradox {

// The records of a list of row ids, in the list's order.
class ParadoxListCursor : public Cursor {
 public:
  ParadoxListCursor(ParadoxTable* t, std::vector<RowId> ids, const std::vector<bool>* needed)
      : t_(t), plan_(t->plan(needed)), ids_(std::move(ids)) {
    row_.resize(t->h_.layout.fields.size());
  }
  bool next() override {
    if (at_ >= ids_.size()) return false;
    id_ = ids_[at_++];
    size_t pos = 0;
    uint16_t slot = 0;
    t_->locate(id_, &pos, &slot);
    const std::string& b = t_->cached_block(t_->chain_[pos].number);
    t_->decode_into(b.data() + kBlockHead + size_t{slot} * t_->h_.layout.record_size,
                    t_->record_number(pos, slot), plan_, &row_);
    return true;
  }
  RowId id() const override { return id_; }
  const Row& row() const override { return row_; }

 private:
  ParadoxTable* t_;
  std::vector<FieldStep> plan_;
  std::vector<RowId> ids_;
  size_t at_ = 0;
  RowId id_ = 0;
  Row row_;
};

void ParadoxTable::add_secondary_access(std::vector<IndexAccess>* out) {
  // Between the writes of a batch the indexes wait for its commit to be rebuilt.
  if (!secondary_ || indexes_stale_ || h_.layout.key_fields == 0 || secondary_->names().empty())
    return;
  for (const SearchableIndex& s : secondary_->searchable(row_count())) {
    IndexAccess a;
    a.name = s.name;
    for (size_t f : s.fields) a.fields.push_back(static_cast<int>(f));
    out->push_back(std::move(a));
  }
}

std::unique_ptr<Cursor> ParadoxTable::secondary_scan(const std::string& name, const KeyRange& range,
                                                     const std::vector<bool>* needed) {
  int field = -1;
  for (const IndexAccess& a : access_)
    if (a.name == name) field = a.fields[0];
  if (field < 0) return Table::index_scan(access_.size(), range, needed);
  const bool point = range.low && range.high && !range.low->is_null() &&
                     Value::compare(*range.low, *range.high) == 0;
  const StoredBounds b{stored_bound(field, range.low), stored_bound(field, range.high),
                       range.low_inclusive, range.high_inclusive};
  // A value the field cannot hold matches no record.
  if (point && !b.low)
    return std::make_unique<ParadoxListCursor>(this, std::vector<RowId>{}, needed);
  std::optional<std::vector<IndexHit>> hits = secondary_->find(name, b, records());
  std::vector<RowId> ids;
  if (!hits) {
    // Not a warning, which would stop writes: the next write rebuilds the index from the
    // records, and a check of the table names it meanwhile.
    // The records whose field lies within the bounds, found by a scan.
    const FieldLayout& f = h_.layout.fields[field];
    auto within = [&](const char* v) {
      if (b.low) {
        const int c = std::memcmp(v, b.low->data(), f.size);
        if (c < 0 || (c == 0 && !b.low_inclusive)) return false;
      }
      if (b.high) {
        const int c = std::memcmp(v, b.high->data(), f.size);
        if (c > 0 || (c == 0 && !b.high_inclusive)) return false;
      }
      return true;
    };
    records()([&](uint16_t block, uint16_t slot, std::string_view raw) {
      if (within(raw.data() + f.offset)) ids.push_back(make_id(block, slot));
    });
    return std::make_unique<ParadoxListCursor>(this, std::move(ids), needed);
  }
  const size_t klen = key_length(), rs = h_.layout.record_size;
  for (const IndexHit& h : *hits) {
    // The block the entry names holds the record unless writes of this batch moved it since
    // the index was written; then the key finds it, or it is gone.
    const size_t pos = chain_index(h.block);
    std::optional<RowId> id;
    if (pos != npos) {
      const std::string& blk = cached_block(h.block);
      int a = 0, z = chain_[pos].count - 1;
      while (a <= z && !id) {
        const int mid = (a + z) / 2;
        const int c = std::memcmp(blk.data() + kBlockHead + size_t(mid) * rs, h.key.data(), klen);
        if (c == 0)
          id = make_id(h.block, static_cast<uint16_t>(mid));
        else if (c < 0)
          a = mid + 1;
        else
          z = mid - 1;
      }
    }
    if (!id) id = find_stored_key(h.key);
    if (id) ids.push_back(*id);
  }
  return std::make_unique<ParadoxListCursor>(this, std::move(ids), needed);
}

}  // namespace tessaly::paradox
