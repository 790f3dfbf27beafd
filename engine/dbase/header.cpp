#include "dbase/header.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/byte_order.h"
#include "tessaly/error.h"
#include "tessaly/value.h"

namespace tessaly::dbase {
namespace {

constexpr size_t kMaxFields = 4096;
constexpr int kMaxDecimals = 38;  // the most digits a Decimal keeps after the point

std::string hex_byte(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

bool known_type(char t) {
  return std::strchr("CNFDLMBGPI+O@YTVQW0", t) != nullptr && t != '\0';
}

// The width a type must have, or 0 when any width is allowed.
int fixed_width(uint8_t version, char type) {
  switch (type) {
    case 'D':
      return 8;
    case 'L':
      return 1;
    case 'I':
    case '+':
      return 4;
    case 'O':
    case '@':
    case 'Y':
    case 'T':
      return 8;
    case 'B':
      return is_vfp(version) ? 8 : 0;
    default:
      return 0;
  }
}

std::string field_label(const FieldLayout& f) {
  return "field " + f.name;
}

}  // namespace

bool is_vfp(uint8_t v) {
  return v == 0x30 || v == 0x31 || v == 0x32;
}
bool is_foxpro(uint8_t v) {
  return is_vfp(v) || v == 0xF5 || v == 0xFB;
}
bool is_level7(uint8_t v) {
  return (v & 0x07) == 0x04;
}
bool has_dbase4_memo(uint8_t v) {
  return !is_foxpro(v) && (v & 0x08) != 0;
}
bool is_memo_type(uint8_t version, char type) {
  switch (type) {
    case 'M':
    case 'G':
    case 'P':
    case 'W':
      return true;
    case 'B':
      return !is_vfp(version);
    default:
      return false;
  }
}

int32_t local_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return cal::days_from_civil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

void put_update_stamp(char* b, int32_t days, uint32_t count) {
  int y = 0, m = 0, d = 0;
  cal::civil_from_days(days, &y, &m, &d);
  b[0] = static_cast<char>((y - 1900) & 0xFF);
  b[1] = static_cast<char>(m);
  b[2] = static_cast<char>(d);
  put_le32(b + 3, count);
}

Header read_header(File& file) {
  const std::string& path = file.path();
  uint64_t size = file.size();
  if (size < 32)
    throw Error::corrupt(path, "the file is " + std::to_string(size) +
                                   (size == 1 ? " byte" : " bytes") +
                                   " long, too short for a dBASE header (32 bytes)");
  char head[68] = {};
  file.read_at(0, head, size < 68 ? static_cast<size_t>(size) : 68);

  Header h;
  TableLayout& t = h.layout;
  t.path = path;
  t.version = static_cast<uint8_t>(head[0]);
  uint8_t v = t.version;
  if (v == 0x02)  // dBASE II keeps a different header altogether
    throw Error(ErrorCode::kUnsupported, "dBASE II tables (version byte 0x02) are not supported",
                ErrorPlace{path, -1, ""});
  if (!is_foxpro(v) && (v & 0x07) != 0x03 && (v & 0x07) != 0x04)
    throw Error(ErrorCode::kUnsupported,
                "unknown dBASE version byte " + hex_byte(v) + ": not a table this engine reads",
                ErrorPlace{path, -1, ""});
  h.header_count = get_le32(head + 4);
  t.header_length = get_le16(head + 8);
  t.record_length = get_le16(head + 10);
  h.table_flags = static_cast<uint8_t>(head[28]);
  t.language_driver = static_cast<uint8_t>(head[29]);
  t.production_index = is_foxpro(v) ? (h.table_flags & 0x01) != 0 : h.table_flags == 0x01;
  if (head[15] != 0)
    throw Error(ErrorCode::kUnsupported, "the table is encrypted (dBASE IV encryption)",
                ErrorPlace{path, -1, ""});
  if (head[14] != 0) h.warnings.push_back("the header marks an unfinished dBASE IV transaction");

  const bool level7 = is_level7(v);
  const uint32_t first = level7 ? 68 : 32;
  const uint32_t desc = level7 ? 48 : 32;
  if (t.header_length < first + 1)
    throw Error::corrupt(path, "the header length (" + std::to_string(t.header_length) +
                                   ") is too small to hold a field list");
  if (t.header_length > size)
    throw Error::corrupt(path, "the header length (" + std::to_string(t.header_length) +
                                   ") runs past the end of the file (" + std::to_string(size) +
                                   " bytes)");

  std::string bytes(t.header_length, '\0');
  file.read_exact(0, bytes.data(), bytes.size());

  // Field descriptors up to the 0x0D terminator.
  uint32_t pos = first;
  bool terminated = false;
  while (pos < t.header_length) {
    if (bytes[pos] == 0x0D) {
      terminated = true;
      break;
    }
    if (pos + desc > t.header_length) break;
    if (t.fields.size() >= kMaxFields)
      throw Error::corrupt(path,
                           "the header lists more than " + std::to_string(kMaxFields) + " fields");
    const char* d = bytes.data() + pos;
    FieldLayout f;
    size_t name_len = level7 ? 32 : 11;
    f.name.assign(d, strnlen(d, name_len));
    f.type = level7 ? d[32] : d[11];
    f.length = static_cast<uint8_t>(level7 ? d[33] : d[16]);
    f.decimals = static_cast<uint8_t>(level7 ? d[34] : d[17]);
    f.flags = level7 ? 0 : static_cast<uint8_t>(d[18]);
    t.fields.push_back(f);
    h.descriptor_offsets.push_back(pos);
    pos += desc;
  }
  if (!terminated) {
    if (t.fields.empty())
      throw Error::corrupt(path, "the header holds no field descriptors and no terminator");
    h.warnings.push_back("the field list has no 0x0D terminator");
  }

  // FoxPro and Clipper keep character widths above 255 in the decimals byte.
  uint32_t sum = 1;
  for (const FieldLayout& f : t.fields) sum += f.length;
  if (sum != t.record_length) {
    uint32_t wide = 1;
    for (const FieldLayout& f : t.fields)
      wide += f.type == 'C' ? f.length + 256u * f.decimals : f.length;
    if (wide == t.record_length) {
      for (FieldLayout& f : t.fields)
        if (f.type == 'C') {
          f.length = static_cast<uint16_t>(f.length + 256u * f.decimals);
          f.decimals = 0;
        }
      sum = wide;
    }
  }

  uint32_t offset = 1;
  for (FieldLayout& f : t.fields) {
    f.offset = offset;
    offset += f.length;
    if (!known_type(f.type)) {
      h.damage.push_back(field_label(f) + " has an unknown type " + hex_byte(f.type));
      continue;
    }
    // Binary fields are read by their fixed byte width: a descriptor that says otherwise
    // cannot be read safely, so the table is refused rather than misread.
    int want = fixed_width(v, f.type);
    if (want != 0 && f.length != want)
      throw Error(ErrorCode::kCorrupt,
                  "the header gives field " + f.name + " of type " + std::string(1, f.type) +
                      " a width of " + std::to_string(f.length) + " bytes instead of " +
                      std::to_string(want),
                  ErrorPlace{path, -1, f.name});
    if ((f.type == 'V' || f.type == 'Q') && f.length == 0)
      throw Error(ErrorCode::kCorrupt,
                  "the header gives the variable-length field " + f.name + " a width of 0",
                  ErrorPlace{path, -1, f.name});
    if (f.length == 0) h.damage.push_back(field_label(f) + " has width 0");
    // Decimals beyond the width (or beyond what a Decimal holds) are read as none: the digits
    // in the record are taken as written.
    if ((f.type == 'N' || f.type == 'F') && (f.decimals > f.length || f.decimals > kMaxDecimals)) {
      std::string what = field_label(f) + " of width " + std::to_string(f.length) + " claims " +
                         std::to_string(f.decimals) + " decimals; its numbers are read as written";
      h.warnings.push_back(what);
      h.damage.push_back(what);
      f.decimals = 0;
    }
    if (is_memo_type(v, f.type) && f.length != 4 && f.length != 10)
      h.damage.push_back(field_label(f) + " is a memo field " + std::to_string(f.length) +
                         " bytes wide (4 or 10 expected)");
    if (f.type == '0') f.hidden = true;
  }

  // Visual FoxPro null flags: one bit per variable-length field, then one per nullable field,
  // field by field, in the hidden _NullFlags field.
  if (is_vfp(v)) {
    const FieldLayout* flags_field = nullptr;
    for (const FieldLayout& f : t.fields)
      if (f.type == '0' && (f.name == "_NullFlags" || f.name == "_NULLFLAGS")) flags_field = &f;
    int bit = 0;
    for (FieldLayout& f : t.fields) {
      if (f.hidden) continue;
      if (f.type == 'V' || f.type == 'Q') f.varlen_bit = bit++;
      if (f.flags & 0x02) f.null_bit = bit++;
    }
    int capacity = flags_field ? flags_field->length * 8 : 0;
    if (bit > capacity) {
      h.damage.push_back("the null flags field has room for " + std::to_string(capacity) +
                         " bits but the fields need " + std::to_string(bit));
      for (FieldLayout& f : t.fields)
        if (f.varlen_bit >= capacity || f.null_bit >= capacity) f.varlen_bit = f.null_bit = -1;
    }
  }

  // How the records lie in the file.
  h.stride = t.record_length;
  if (sum != t.record_length) {
    std::string what = "the header gives a record length of " + std::to_string(t.record_length) +
                       " bytes but the fields take " + std::to_string(sum);
    if (sum > t.record_length) {
      h.stride = sum;
      what += "; records are read " + std::to_string(sum) + " bytes apart";
    }
    h.warnings.push_back(what);
    h.damage.push_back(what);
  }
  if (h.stride == 0) throw Error::corrupt(path, "the record length is 0");
  uint64_t body = size - t.header_length;
  uint64_t fit = body / h.stride;
  if (h.header_count > fit) {
    h.records = static_cast<uint32_t>(fit);
    std::string what = "the header says " + std::to_string(h.header_count) +
                       " records but the file holds only " + std::to_string(fit);
    if (body % h.stride > 1) what += " and part of another";
    h.warnings.push_back(what);
    h.damage.push_back(what);
  } else {
    h.records = h.header_count;
    uint64_t end = t.header_length + static_cast<uint64_t>(h.records) * h.stride;
    if (end == size) {
      h.warnings.push_back("no end-of-file mark (0x1A) after the last record");
    } else {
      char mark = 0;
      file.read_at(end, &mark, 1);
      if (mark != 0x1A)
        h.warnings.push_back(std::to_string(size - end) +
                             " bytes follow the last record without an end-of-file mark");
    }
  }
  return h;
}

}  // namespace tessaly::dbase
