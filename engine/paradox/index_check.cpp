// Whether a table's indexes still agree with its records, for a check of the table, and the
// rebuild of those that do not.
#include "paradox/format.h"
#include "paradox/table.h"
#include "tessaly/error.h"

namespace tessaly::paradox {

std::vector<StaleIndex> ParadoxTable::verify_indexes() {
  ensure_chain();
  std::vector<StaleIndex> out;
  if (h_.layout.key_fields > 0 && !px_) {
    out.push_back({path::replace_extension(path(), ".px"), "", "is missing"});
  } else if (h_.layout.key_fields > 0) {
    const std::vector<DataBlockRef> want = primary_entries();
    try {
      const std::vector<DataBlockRef> have = read_primary_index(*px_, h_.layout);
      std::string what;
      if (have.size() != want.size()) {
        what = "lists " + std::to_string(have.size()) + " data blocks, the table has " +
               std::to_string(want.size());
      } else {
        for (size_t k = 0; k < have.size() && what.empty(); ++k) {
          const std::string& key = have[k].first_record;
          if (have[k].block_number != want[k].block_number ||
              have[k].record_count != want[k].record_count ||
              want[k].first_record.compare(0, key.size(), key) != 0)
            what = "entry " + std::to_string(k + 1) + " does not match data block " +
                   std::to_string(want[k].block_number);
        }
      }
      if (!what.empty()) out.push_back({px_->path(), "", what});
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kCorrupt) throw;
      out.push_back({px_->path(), "", "cannot be read: " + e.bare_message()});
    }
  }
  for (StaleIndex& s : secondary_->verify(records())) out.push_back(std::move(s));
  return out;
}

std::vector<StaleIndex> stale_indexes(Table& table) {
  return dynamic_cast<ParadoxTable&>(table).verify_indexes();
}

void rebuild_indexes(Table& table, const std::vector<StaleIndex>& stale) {
  std::vector<std::string> names;
  for (const StaleIndex& s : stale) names.push_back(s.index);
  dynamic_cast<ParadoxTable&>(table).rebuild_indexes(names);
}

}  // namespace tessaly::paradox
