#include "dbase/create.h"

#include <cctype>
#include <cstring>
#include <set>

#include "core/byte_order.h"
#include "dbase/header.h"
#include "dbase/language_driver.h"
#include "dbase/memo_file.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"

namespace tessaly::dbase {
namespace {

// Table families, in the order the automatic choice tries them.
enum class Family { kDbase3, kDbase4, kDbase7, kFoxPro2, kVfp };

const char* family_name(Family f) {
  switch (f) {
    case Family::kDbase3:
      return "dBASE III+";
    case Family::kDbase4:
      return "dBASE IV";
    case Family::kDbase7:
      return "dBASE 7";
    case Family::kFoxPro2:
      return "FoxPro 2";
    case Family::kVfp:
      return "Visual FoxPro";
  }
  return "";
}

// One field as it will be written.
struct NewField {
  std::string name;  // in the table's code page
  char type = 'C';
  int width = 0;
  int decimals = 0;
  uint8_t flags = 0;
};

// The header letter, width and decimals of `f` in a table of `family`; type 0 when the family
// has no such field type. An F field asks for dBASE IV unless the family was chosen by hand
// (dBASE III+ then stores it as N, which reads the same).
NewField native(const Field& f, Family family, bool chosen) {
  const bool vfp = family == Family::kVfp;
  const bool fox = vfp || family == Family::kFoxPro2;
  const bool d7 = family == Family::kDbase7;
  const bool d4up = family != Family::kDbase3;
  NewField n;
  n.type = 0;
  auto set = [&](char t, int w, int d = 0) {
    n.type = t;
    n.width = w;
    n.decimals = d;
  };
  switch (f.type) {
    case FieldType::kChar:
      set('C', f.size);
      break;
    case FieldType::kVarChar:
      if (vfp) set('V', f.size);
      break;
    case FieldType::kNumeric:
      if (f.native == 'F' && d4up)
        set('F', f.size, f.decimals);
      else if (f.native != 'F' || chosen)
        set('N', f.size, f.decimals);
      break;
    case FieldType::kShort:
      set('N', 6);
      break;
    case FieldType::kBcd:
      set('N', f.size > 0 ? f.size : 20, f.decimals);
      break;
    case FieldType::kCurrency:
      if (vfp)
        set('Y', 8, 4);
      else
        set('N', 20, 4);
      break;
    case FieldType::kLong:
      if (vfp || d7) set('I', 4);
      break;
    case FieldType::kAutoInc:
      if (vfp) set('I', 4);
      if (d7) set('+', 4);
      break;
    case FieldType::kDouble:
      if (vfp) set('B', 8);
      if (d7) set('O', 8);
      break;
    case FieldType::kDate:
      set('D', 8);
      break;
    case FieldType::kTimestamp:
      if (vfp) set('T', 8);
      if (d7) set('@', 8);
      break;
    case FieldType::kLogical:
      set('L', 1);
      break;
    case FieldType::kMemo:
    case FieldType::kFmtMemo:
      set('M', vfp ? 4 : 10);
      break;
    case FieldType::kBlob:
      if (vfp) set('W', 4);
      if (family == Family::kDbase4 || d7) set('B', 10);
      break;
    case FieldType::kOle:
      if (family != Family::kDbase3) set('G', vfp ? 4 : 10);
      break;
    case FieldType::kGraphic:
      if (fox) set('P', vfp ? 4 : 10);
      break;
    case FieldType::kVarBinary:
    case FieldType::kBytes:
      if (vfp) set('Q', f.size);
      break;
    case FieldType::kTime:
      break;
  }
  if (vfp) {
    if (f.nullable) n.flags |= 0x02;
    if (f.binary || n.type == 'Q' || n.type == 'W') n.flags |= 0x04;
    if (f.type == FieldType::kAutoInc) n.flags |= 0x0C;
  }
  return n;
}

[[noreturn]] void fail(const std::string& path, const std::string& field, const std::string& what,
                       ErrorCode code = ErrorCode::kInvalid) {
  throw Error(code, what, ErrorPlace{path, -1, field});
}

void check_width(const std::string& path, const Field& f, const NewField& n) {
  switch (n.type) {
    case 'C':
      if (n.width < 1 || n.width > 254)
        fail(path, f.name,
             "a character field is 1 to 254 characters wide, not " + std::to_string(n.width));
      break;
    case 'V':
    case 'Q':
      if (n.width < 1 || n.width > 254)
        fail(path, f.name,
             "a variable field is 1 to 254 bytes wide, not " + std::to_string(n.width));
      break;
    case 'N':
    case 'F':
      if (n.width < 1 || n.width > 20)
        fail(path, f.name,
             "a numeric field is 1 to 20 characters wide, not " + std::to_string(n.width));
      if (n.decimals < 0 || (n.decimals > 0 && n.decimals > n.width - 2))
        fail(path, f.name,
             std::to_string(n.decimals) + " decimals do not fit a width of " +
                 std::to_string(n.width));
      break;
    default:
      break;
  }
}

Family requested_family(const std::string& path, int version) {
  switch (version) {
    case 0x03:
    case 0x83:
      return Family::kDbase3;
    case 0x8B:
    case 0xCB:
    case 0x7B:
      return Family::kDbase4;
    case 0x04:
    case 0x8C:
      return Family::kDbase7;
    case 0xF5:
    case 0xFB:
      return Family::kFoxPro2;
    case 0x30:
    case 0x31:
    case 0x32:
      return Family::kVfp;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02X", version & 0xFF);
      fail(path, "", std::string("cannot create a table of version ") + buf,
           ErrorCode::kUnsupported);
    }
  }
}

uint8_t version_byte(Family family, bool memo, const std::vector<NewField>& fields) {
  switch (family) {
    case Family::kDbase3:
      return memo ? 0x83 : 0x03;
    case Family::kDbase4:
      return memo ? 0x8B : 0x03;
    case Family::kDbase7:
      return memo ? 0x8C : 0x04;
    case Family::kFoxPro2:
      return memo ? 0xF5 : 0x03;
    case Family::kVfp: {
      bool varlen = false, autoinc = false;
      for (const NewField& f : fields) {
        varlen = varlen || f.type == 'V' || f.type == 'Q' || f.type == 'W';
        autoinc = autoinc || (f.flags & 0x0C) == 0x0C;
      }
      return varlen ? 0x32 : (autoinc ? 0x31 : 0x30);
    }
  }
  return 0x03;
}

// What a .cpg file says for a code page: the name GDAL writes and reads.
std::string cpg_name(int codepage) {
  if (codepage == 65001) return "UTF-8";
  return CodePage::iconv_name_for(codepage);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void create_dbf(const std::string& path, const Schema& schema, const CreateOptions& opts) {
  Env& env = *(opts.env ? opts.env : Env::default_env());
  if (schema.size() == 0) fail(path, "", "a table needs at least one field");

  // The family: the one asked for, else the first that holds every field type.
  std::vector<Family> tries;
  if (opts.version != 0)
    tries = {requested_family(path, opts.version)};
  else
    tries = {Family::kDbase3, Family::kDbase4, Family::kDbase7};
  // A lowest level asked for: that dBASE level or the next that holds the types.
  if (opts.version == 0 && opts.min_version != 0) {
    const Family floor = requested_family(path, opts.min_version);
    if (floor == Family::kFoxPro2 || floor == Family::kVfp)
      tries = {floor};
    else
      std::erase_if(tries, [floor](Family f) { return f < floor; });
  }
  Family family = tries.back();
  std::vector<NewField> fields;
  for (Family candidate : tries) {
    fields.clear();
    bool all = true;
    for (const Field& f : schema.fields()) {
      NewField n = native(f, candidate, tries.size() == 1);
      if (n.type == 0) {
        all = false;
        if (candidate == tries.back())
          fail(path, f.name,
               std::string("a ") + family_name(candidate) + " table has no field type for " +
                   field_type_name(f.type) +
                   (opts.version == 0 ? " (a Visual FoxPro table, version 0x30, may)" : ""),
               ErrorCode::kUnsupported);
        break;
      }
      fields.push_back(n);
    }
    if (all) {
      family = candidate;
      break;
    }
  }
  const bool vfp = family == Family::kVfp;
  const bool fox = vfp || family == Family::kFoxPro2;
  const bool level7 = family == Family::kDbase7;

  // Code page and names.
  int cp_number = opts.codepage ? opts.codepage : 1252;
  uint8_t ldid = language_driver_for_codepage(cp_number, fox);
  if (opts.language_driver > 0 && opts.language_driver < 256 &&
      codepage_for_language_driver(static_cast<uint8_t>(opts.language_driver)) == cp_number)
    ldid = static_cast<uint8_t>(opts.language_driver);
  auto cp = CodePage::for_windows(cp_number);
  if (!cp)
    fail(path, "", "code page " + std::to_string(cp_number) + " is not one this engine knows",
         ErrorCode::kUnsupported);
  // A page no language driver names (UTF-8, the ISO pages) is told in a .cpg file beside the
  // table, as GDAL and the programs built on it read and write it.
  const std::string cpg_text = ldid == 0 ? cpg_name(cp_number) : "";
  const size_t max_name = level7 ? 31 : 10;
  std::set<std::string> seen;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = schema[i];
    std::string name;
    if (f.name.empty() || !cp->try_from_utf8(f.name, &name))
      fail(path, f.name,
           "the field name cannot be written in code page " + std::to_string(cp_number));
    if (name.size() > max_name || name.find('\0') != std::string::npos)
      fail(path, f.name, "field names are at most " + std::to_string(max_name) + " characters");
    if (!seen.insert(upper(name)).second) fail(path, f.name, "the field name is used twice");
    fields[i].name = name;
    check_width(path, f, fields[i]);
  }
  bool memo = false;
  for (const NewField& f : fields) memo = memo || is_memo_type(vfp ? 0x30 : 0x83, f.type);

  // Visual FoxPro keeps NULL and "shorter than the width" in a hidden field of bits.
  if (vfp) {
    int bits = 0;
    for (const NewField& f : fields)
      bits += (f.type == 'V' || f.type == 'Q') + ((f.flags & 0x02) != 0);
    if (bits > 0) {
      NewField flags;
      flags.name = "_NullFlags";
      flags.type = '0';
      flags.width = (bits + 7) / 8;
      flags.flags = 0x05;
      fields.push_back(flags);
    }
  }
  size_t max_fields = level7 ? 1024 : 255;
  if (fields.size() > max_fields)
    fail(path, "",
         std::string("a ") + family_name(family) + " table holds at most " +
             std::to_string(max_fields) + " fields");
  uint32_t record_length = 1;
  for (const NewField& f : fields) record_length += static_cast<uint32_t>(f.width);
  if (record_length > 65535) fail(path, "", "the fields add up to more than 65535 bytes a record");

  const uint32_t first = level7 ? 68 : 32;
  const uint32_t desc = level7 ? 48 : 32;
  uint32_t header_length = first + desc * static_cast<uint32_t>(fields.size()) + 1;
  if (vfp) header_length += 263;  // the database container backlink
  std::string h(header_length, '\0');
  h[0] = static_cast<char>(version_byte(family, memo, fields));
  put_update_stamp(h.data() + 1, local_today(), 0);
  put_le16(h.data() + 8, static_cast<uint16_t>(header_length));
  put_le16(h.data() + 10, static_cast<uint16_t>(record_length));
  if (vfp && memo) h[28] = 0x02;
  h[29] = static_cast<char>(ldid);
  uint32_t offset = 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    const NewField& f = fields[i];
    char* d = h.data() + first + desc * i;
    std::memcpy(d, f.name.data(), f.name.size());
    if (level7) {
      d[32] = f.type;
      d[33] = static_cast<char>(f.width);
      d[34] = static_cast<char>(f.decimals);
      if (f.type == '+') put_le32(d + 42, 1);
    } else {
      d[11] = f.type;
      if (vfp) put_le32(d + 12, offset);
      d[16] = static_cast<char>(f.width);
      d[17] = static_cast<char>(f.decimals);
      d[18] = static_cast<char>(f.flags);
      if ((f.flags & 0x0C) == 0x0C) {
        put_le32(d + 19, 1);
        d[23] = 1;
      }
    }
    offset += static_cast<uint32_t>(f.width);
  }
  h[first + desc * fields.size()] = 0x0D;
  h += '\x1A';

  // The memo file first: when the table file cannot be made, it goes again.
  std::string memo_path;
  if (memo) {
    bool upper_ext = path::extension(path) == ".DBF";
    std::string ext = fox ? ".fpt" : ".dbt";
    memo_path = path::replace_extension(path, upper_ext ? upper(ext) : ext);
    if (env.resolve(memo_path))
      fail(path, "", "a memo file " + memo_path + " is already there", ErrorCode::kInvalid);
    MemoKind kind =
        fox ? MemoKind::kFpt : (family == Family::kDbase3 ? MemoKind::kDbt3 : MemoKind::kDbt4);
    std::string stem = upper(path::filename(path::replace_extension(path, "")));
    MemoFile::create(env, memo_path, kind, 0, stem);
  }
  std::string cpg_path;
  if (!cpg_text.empty()) {
    cpg_path = path::replace_extension(path, path::extension(path) == ".DBF" ? ".CPG" : ".cpg");
    try {
      auto file = env.open(cpg_path, OpenMode::kCreate);
      file->write_at(0, cpg_text.data(), cpg_text.size());
    } catch (...) {
      if (!memo_path.empty()) {
        try {
          env.remove(memo_path);
        } catch (const Error&) {
        }
      }
      throw;
    }
  }
  bool created = false;
  try {
    auto file = env.open(path, OpenMode::kCreate);
    created = true;
    file->write_at(0, h.data(), h.size());
    file->sync();
  } catch (...) {
    for (const std::string* companion : {&memo_path, &cpg_path}) {
      if (companion->empty()) continue;
      try {
        env.remove(*companion);
      } catch (const Error&) {
      }
    }
    try {
      if (created) env.remove(path);
    } catch (const Error&) {
    }
    throw;
  }
}

}  // namespace tessaly::dbase
