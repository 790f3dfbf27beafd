#include "bench/data.h"

#include <iostream>

#include "tessaly/error.h"

namespace tessaly::bench {

std::string Random::word(int min, int max) {
  static const char* consonants = "bcdfghjklmnprstvwz";
  static const char* vowels = "aeiou";
  int len = static_cast<int>(between(min, max));
  std::string w;
  for (int i = 0; i < len; ++i) w += i % 2 == 0 ? consonants[next() % 18] : vowels[next() % 5];
  w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

int32_t random_date(Random& r) {
  static const int32_t first = cal::days_from_civil(1950, 1, 1);
  static const int32_t last = cal::days_from_civil(2024, 12, 31);
  return static_cast<int32_t>(r.between(first, last));
}

Field field(const std::string& name, FieldType type, int size, int decimals) {
  Field f;
  f.name = name;
  f.type = type;
  f.size = size;
  f.decimals = decimals;
  return f;
}

CreateOptions paradox_options(const std::string& table_path, const Schema& schema, long rows) {
  long record = 0;
  for (const Field& f : schema.fields()) {
    switch (f.type) {
      case FieldType::kChar:
        record += f.size;
        break;
      case FieldType::kLogical:
        record += 1;
        break;
      case FieldType::kShort:
        record += 2;
        break;
      case FieldType::kDouble:
        record += 8;
        break;
      default:
        record += 4;
        break;  // Long and Date, the other types the benchmark uses
    }
  }
  const long per_block = (4096 - 6) / record;  // a block starts with 6 bytes of links and count
  CreateOptions opts;
  if (rows > 65535L * per_block) {
    opts.version = 70;
    std::cerr << table_path << ": " << rows << " records of " << record
              << " bytes exceed 65,535 blocks of 4 KB; made at level 7 (32 KB blocks)\n";
  }
  return opts;
}

TableWriter::TableWriter(const std::string& table_path, const Schema& schema,
                         const std::string& csv_path, const CreateOptions& opts) {
  create_table(table_path, schema, opts);
  table_ = open_table(table_path);
  table_->begin();
  csv_ = std::fopen(csv_path.c_str(), "w");
  if (!csv_) throw Error(ErrorCode::kIo, "cannot write " + csv_path);
}

TableWriter::~TableWriter() {
  if (csv_) std::fclose(csv_);
}

void TableWriter::add(const Row& row) {
  table_->insert(row);
  line_.clear();
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) line_ += ',';
    const Value& v = row[i];
    if (v.kind() == Value::Kind::kBool)
      line_ += v.as_bool() ? '1' : '0';
    else
      line_ += v.to_string();
  }
  line_ += '\n';
  std::fwrite(line_.data(), 1, line_.size(), csv_);
}

void TableWriter::finish() {
  table_->commit();
  table_.reset();
  if (std::fclose(csv_) != 0) throw Error(ErrorCode::kIo, "cannot finish the CSV file");
  csv_ = nullptr;
}

}  // namespace tessaly::bench
