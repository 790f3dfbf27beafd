// Just enough of a .dbf reader and writer for the index tests: the header's field list as a
// TableLayout, the raw records, and writing a record back in place or at the end.
#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "dbase/layout.h"

namespace tessaly::testing {

struct DbfFixture {
  dbase::TableLayout layout;
  std::vector<std::string> records;  // raw, flag byte first; index = recno - 1

  static DbfFixture load(const std::string& path) {
    DbfFixture t;
    const std::string b = read_file_bytes(path);
    if (b.size() < 32) throw std::runtime_error("short dbf " + path);
    auto u16 = [&](size_t at) {
      return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1])
                                                                     << 8);
    };
    t.layout.path = path;
    t.layout.version = static_cast<uint8_t>(b[0]);
    t.layout.header_length = u16(8);
    t.layout.record_length = u16(10);
    t.layout.production_index = b[28] != 0;
    t.layout.language_driver = static_cast<uint8_t>(b[29]);
    uint32_t offset = 1;
    for (size_t at = 32; at + 32 <= t.layout.header_length && b[at] != 0x0D; at += 32) {
      dbase::FieldLayout f;
      f.name = b.substr(at, 11);
      f.name = f.name.substr(0, f.name.find('\0'));
      f.type = b[at + 11];
      f.length = static_cast<uint8_t>(b[at + 16]);
      f.decimals = static_cast<uint8_t>(b[at + 17]);
      f.flags = static_cast<uint8_t>(b[at + 18]);
      f.offset = offset;
      f.hidden = f.type == '0';
      offset += f.length;
      t.layout.fields.push_back(f);
    }
    const uint32_t count = static_cast<uint32_t>(b[4] & 0xFF) | (b[5] & 0xFF) << 8 |
                           (b[6] & 0xFF) << 16 | static_cast<uint32_t>(b[7] & 0xFF) << 24;
    for (uint32_t i = 0; i < count; ++i) {
      size_t at = t.layout.header_length + static_cast<size_t>(i) * t.layout.record_length;
      if (at + t.layout.record_length > b.size()) break;
      t.records.push_back(b.substr(at, t.layout.record_length));
    }
    return t;
  }

  const dbase::FieldLayout& field(const std::string& name) const {
    for (const auto& f : layout.fields)
      if (f.name == name) return f;
    throw std::runtime_error("no field " + name);
  }

  // Sets a field's bytes in a raw record, padded with blanks (left for N, right for others).
  void set(std::string& rec, const std::string& name, const std::string& value) const {
    const auto& f = field(name);
    std::string v = value.substr(0, f.length);
    if (f.type == 'N' || f.type == 'F') {
      v = std::string(f.length - v.size(), ' ') + v;
    } else {
      v.resize(f.length, ' ');
    }
    rec.replace(f.offset, f.length, v);
  }

  // Writes record `recno` (1-based) into the .dbf on disk, appending when it is new.
  void store(uint32_t recno, const std::string& rec) {
    if (recno > records.size()) records.resize(recno);
    records[recno - 1] = rec;
    std::fstream f(layout.path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(layout.header_length + static_cast<std::streamoff>(recno - 1) * layout.record_length);
    f.write(rec.data(), static_cast<std::streamsize>(rec.size()));
    if (recno == records.size()) {
      f.put(0x1A);
      const uint32_t n = recno;
      char count[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
      f.seekp(4);
      f.write(count, 4);
    }
  }
};

}  // namespace tessaly::testing
