// The two index file formats behind IndexSet: dBASE production indexes (.mdx) and FoxPro
// compound indexes (.cdx).
#pragma once

#include <memory>
#include <string>

#include "dbase/index/index_set.h"

namespace tessaly::dbase::index {

std::unique_ptr<IndexSet> open_mdx(Env& env, const TableLayout& layout, const std::string& path,
                                   bool read_only);
std::unique_ptr<IndexSet> create_mdx(Env& env, const TableLayout& layout, const std::string& path);
std::unique_ptr<IndexSet> open_cdx(Env& env, const TableLayout& layout, const std::string& path,
                                   bool read_only);
std::unique_ptr<IndexSet> create_cdx(Env& env, const TableLayout& layout, const std::string& path);

}  // namespace tessaly::dbase::index
