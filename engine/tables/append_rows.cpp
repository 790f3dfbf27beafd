// INSERT...SELECT by stored bytes: each format knows when its records can be copied.
#include "tessaly/append_rows.h"

#include "dbase/format.h"
#include "paradox/format.h"

namespace tessaly {

std::optional<uint64_t> append_rows(Table& target, Table& source, const std::vector<int>& from,
                                    const std::vector<bool>* needed,
                                    const std::function<bool(const Row&)>& keep,
                                    const ConvertField& convert) {
  if (auto n = dbase::append_rows(target, source, from, needed, keep, convert)) return n;
  return paradox::append_rows(target, source, from, needed, keep, convert);
}

}  // namespace tessaly
