#include "exercise.h"

#include <algorithm>
#include <cstring>

#include "tessaly/error.h"
#include "tessaly/table.h"

namespace tessaly::fuzz {

std::vector<std::string> split_parts(const uint8_t* data, size_t size, size_t max_parts) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view mark(kPartMark);
  std::vector<std::string> parts;
  while (parts.size() + 1 < max_parts) {
    size_t at = in.find(mark);
    if (at == std::string_view::npos) break;
    parts.emplace_back(in.substr(0, at));
    in.remove_prefix(at + mark.size());
  }
  parts.emplace_back(in);
  return parts;
}

static void read_everything(Env& env, const std::string& path) {
  OpenOptions opts;
  opts.read_only = true;
  opts.env = &env;
  opts.password = [](const std::string&) { return std::optional<std::string>("Secret7"); };
  auto table = open_table(path, opts);
  (void)table->schema();
  (void)table->warnings();
  uint64_t count = table->row_count();
  auto cursor = table->scan();
  while (cursor->next()) {
    (void)cursor->id();
    (void)cursor->row();
  }
  for (uint64_t i = 0; i < std::min<uint64_t>(count, 4); ++i) table->read(table->row_id(i));
  if (count > 0) table->read(table->row_id(count - 1));
  if (table->key_fields() > 0 && count > 0) {
    Row key = table->read(table->row_id(0));
    key.resize(table->key_fields());
    (void)table->find_key(key);
  }
}

static void write_something(Env& env, const std::string& path) {
  OpenOptions opts;
  opts.env = &env;
  auto table = open_table(path, opts);
  if (table->read_only() || table->row_count() == 0) return;
  Row row = table->read(table->row_id(0));
  table->update(table->row_id(0), row);
  table->remove(table->row_id(0));
  table->insert(row);
}

void exercise_table(Env& env, const std::string& path) {
  try {
    read_everything(env, path);
  } catch (const Error&) {
  }
  try {
    write_something(env, path);
  } catch (const Error&) {
  }
}

}  // namespace tessaly::fuzz
