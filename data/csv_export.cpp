/*
 * Builds the whole file by streaming: the header record and then each row handed over by the
 * caller's row source are joined into one reused line, quoted field by field, and passed to a
 * buffer that writes at a running offset. The finished file is renamed into place, and an
 * exception on the way leads to the cleanup branch and is thrown on.
 */
#include "data/csv_export.h"

#include <memory>

#include "tessaly/env.h"
#include "tessaly/error.h"

namespace tessaly::data {

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // A quote is written twice, so a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_text(const Value& value) {
  return value.is_null() ? std::string() : value.to_string();
}

namespace {

// Buffers the output and writes it in large pieces.
class CsvOut {
 public:
  explicit CsvOut(File& file) : file_(file) {}
  void add(std::string_view s) {
    buffer_ += s;
    // Pieces go out once 1 MiB has gathered; whatever remains at the end needs an explicit flush,
    // as there is no destructor to write it.
    if (buffer_.size() >= (size_t{1} << 20)) flush();
  }
  void flush() {
    file_.write_at(offset_, buffer_.data(), buffer_.size());
    offset_ += buffer_.size();
    buffer_.clear();
  }

 private:
  File& file_;
  uint64_t offset_ = 0;
  std::string buffer_;
};

}  // namespace

int64_t export_csv(const std::string& path, const std::vector<ResultColumn>& columns,
                   const std::function<void(const std::function<void(const Row&)>&)>& each_row) {
  Env* env = Env::default_env();
  const std::string part = path + ".part";
  int64_t rows = 0;
  try {
    std::unique_ptr<File> file = env->open(part, OpenMode::kTruncate);
    CsvOut out(*file);
    std::string line;
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c) line += ',';
      line += csv_field(columns[c].name);
    }
    out.add(line + "\r\n");
    each_row([&](const Row& row) {
      line.clear();
      for (size_t c = 0; c < columns.size(); ++c) {
        if (c) line += ',';
        // A row shorter than the column list still gets its commas, so each record has as many
        // fields as the header.
        if (c < row.size()) line += csv_field(csv_text(row[c]));
      }
      line += "\r\n";
      out.add(line);
      ++rows;
    });
    out.flush();
    file->sync();
    // The file object is destroyed before the rename, so the temporary file is no longer held
    // through it when its name changes.
    file.reset();
    env->rename(part, path);
  } catch (...) {
    try {
      // Leaving the try block has already destroyed the file object, so the removal comes after
      // it.
      if (env->exists(part)) env->remove(part);
    } catch (const std::exception&) {
      // The half-written file stays behind under its temporary name; the failure says why.
    }
    throw;
  }
  return rows;
}

}  // namespace tessaly::data
