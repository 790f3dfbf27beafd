#include "dbase/index/index_set.h"

#include "dbase/index/formats.h"
#include "tessaly/error.h"

namespace tessaly::dbase {

namespace {

// FoxPro tables keep structural .cdx indexes; the dBASE versions keep .mdx ones.
bool foxpro(const TableLayout& layout) {
  switch (layout.version) {
    case 0x30:
    case 0x31:
    case 0x32:
    case 0xF5:
    case 0xFB:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<IndexSet> IndexSet::open(Env& env, const TableLayout& layout, bool read_only) {
  const std::optional<std::string> mdx = env.resolve(path::replace_extension(layout.path, ".mdx"));
  const std::optional<std::string> cdx = env.resolve(path::replace_extension(layout.path, ".cdx"));
  if (cdx && (foxpro(layout) || !mdx)) return index::open_cdx(env, layout, *cdx, read_only);
  if (mdx) return index::open_mdx(env, layout, *mdx, read_only);
  return nullptr;
}

std::string index_set_path(const TableLayout& layout) {
  const bool fox = foxpro(layout);
  std::string ext = fox ? ".cdx" : ".mdx";
  // Follow the letter case of the table's own extension (ORDERS.DBF -> ORDERS.MDX).
  const std::string table_ext = path::extension(layout.path);
  if (!table_ext.empty() && table_ext[1] >= 'A' && table_ext[1] <= 'Z') ext = fox ? ".CDX" : ".MDX";
  return path::replace_extension(layout.path, ext);
}

std::unique_ptr<IndexSet> create_index_set(Env& env, const TableLayout& layout) {
  const bool fox = foxpro(layout);
  const std::string target = index_set_path(layout);
  if (env.resolve(target)) {
    throw Error(ErrorCode::kConstraint, "the table already has a production index",
                ErrorPlace{target, -1, ""});
  }
  return fox ? index::create_cdx(env, layout, target) : index::create_mdx(env, layout, target);
}

}  // namespace tessaly::dbase
