/*
 * Puts .dbf tables behind the TableFormat interface, leaving the real work to DbfTable and
 * create_dbf. Callers reach the one shared adapter through format(), and a Table it opened can go
 * to the index functions at the end. The adapter has no data members, so it carries nothing
 * between calls.
 */
#include "dbase/format.h"

#include "dbase/create.h"
#include "dbase/dbf_table.h"
#include "tessaly/error.h"

namespace tessaly::dbase {
namespace {

// The dBASE side of the table layer: opening, creating and indexing .dbf tables.
class DbaseFormat : public TableFormat {
 public:
  std::unique_ptr<Table> open(const std::string& path, const OpenOptions& opts) override {
    return std::make_unique<DbfTable>(path, opts);
  }

  void create(const std::string& path, const Schema& schema, const CreateOptions& opts) override {
    create_dbf(path, schema, opts);
  }

  std::vector<std::string> files_in(const std::string& path,
                                    const std::vector<std::string>& names) override {
    std::vector<std::string> out;
    if (auto p = resolve_in(path, names)) out.push_back(*p);
    // For orders.dbf this tries orders.dbt, orders.fpt and so on; a companion that does not
    // resolve among the names is left out.
    for (const char* ext : {".dbt", ".fpt", ".mdx", ".cdx", ".cpg"})
      if (auto p = resolve_in(path::replace_extension(path, ext), names)) out.push_back(*p);
    return out;
  }

  void create_index(const std::string& path, const IndexSpec& spec,
                    const OpenOptions& opts) override {
    DbfTable table(path, opts);
    table.add_index_tag(spec);
  }

  void drop_index(const std::string& path, const std::string& name,
                  const OpenOptions& opts) override {
    DbfTable table(path, opts);
    table.drop_index_tag(name);
  }
};

}  // namespace

TableFormat& format() {
  static DbaseFormat instance;
  return instance;
}

std::vector<StaleIndex> stale_indexes(Table& table) {
  // The reference cast throws std::bad_cast when the Table is not a DbfTable.
  return dynamic_cast<DbfTable&>(table).verify_index();
}

// The stale list is ignored, so even an empty one leads to a rebuild.
void rebuild_indexes(Table& table, const std::vector<StaleIndex>&) {
  dynamic_cast<DbfTable&>(table).rebuild_index();
}

}  // namespace tessaly::dbase
