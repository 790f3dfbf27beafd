#include "scenario.h"

#include <algorithm>
#include <fstream>

#include "tessaly/error.h"
#include "value_json.h"

namespace tessaly::interop {

Scenario::Scenario(std::string path, const Schema& schema, const CreateOptions& opts)
    : path_(std::move(path)), schema_(schema) {
  if (Env::default_env()->exists(path_)) drop_table(path_);
  create_table(path_, schema_, opts);
  table_ = open_table(path_);
}

Scenario::~Scenario() = default;

size_t Scenario::key_position(const Row& row) const {
  auto less = [&](const Row& a, const Row& b) {
    for (int k = 0; k < schema_.key_fields; ++k) {
      int c = Value::compare(a[k], b[k]);
      if (c != 0) return c < 0;
    }
    return false;
  };
  return std::upper_bound(model_.begin(), model_.end(), row, less) - model_.begin();
}

void Scenario::insert(const Row& row) {
  table_->insert(row);
  size_t at = schema_.key_fields > 0 ? key_position(row) : model_.size();
  model_.insert(model_.begin() + at, row);
}

void Scenario::update(size_t index, const Row& row) {
  table_->update(table_->row_id(index), row);
  if (schema_.key_fields > 0) {
    model_.erase(model_.begin() + index);
    model_.insert(model_.begin() + key_position(row), row);
  } else {
    model_.at(index) = row;
  }
}

void Scenario::remove(size_t index) {
  table_->remove(table_->row_id(index));
  model_.erase(model_.begin() + index);
}

void Scenario::finish() {
  table_.reset();
  std::ofstream out(path_ + ".expected.json", std::ios::binary);
  write_table_json(out, schema_, model_);
  if (!out) throw Error::io(path_ + ".expected.json", "cannot write");
}

std::string filler(size_t n, const std::string& alphabet, uint32_t start) {
  // Split the alphabet into UTF-8 characters so multi-byte ones are never cut.
  std::vector<std::string> chars;
  for (size_t i = 0; i < alphabet.size();) {
    size_t len = 1;
    unsigned char c = alphabet[i];
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    chars.push_back(alphabet.substr(i, len));
    i += len;
  }
  std::string out;
  for (size_t i = 0; i < n; ++i) out += chars[(start + i) % chars.size()];
  return out;
}

int32_t ymd(int y, int m, int d) {
  return cal::days_from_civil(y, m, d);
}

}  // namespace tessaly::interop
