// Validity checks of a Paradox table, read from its .val file. The file is only ever read:
// required fields, minimum, maximum and default are enforced; pictures, lookups and
// referential integrity are recognised and reported as notes.
#include <cstring>

#include "paradox/codec.h"
#include "paradox/index/index_file.h"
#include "paradox/index/indexes.h"
#include "tessaly/error.h"

namespace tessaly::paradox {
namespace {

// The checks on one field.
struct FieldCheck {
  size_t field = 0;  // in the schema
  std::string name;
  bool required = false;
  std::optional<Value> min, max, def;
};

// One entry of the file as stored, before it is matched to the table.
struct Entry {
  size_t footer_field = 0;
  bool required = false;
  std::string lookup_table, picture;
  std::string min, max, def;  // raw field bytes, empty when absent
};

// A field as the file's closing field list names it.
struct FooterField {
  std::string name;
  uint8_t type = 0;
  uint8_t size = 0;
};

// The checks of one table, parsed once when the table opens.
class Validity : public ValidityChecks {
 public:
  Validity(const std::string& path, std::string bytes) : path_(path), b_(std::move(bytes)) {}

  void parse(const TableLayout& layout, const Schema& schema);
  void apply_defaults(Row& row) const override {
    for (const auto& c : checks_)
      if (c.def && c.field < row.size() && row[c.field].is_null()) row[c.field] = *c.def;
  }
  void check(const Row& row) const override;
  std::vector<std::string> notes() const override { return notes_; }

 private:
  Error corrupt(const std::string& what) const { return Error::corrupt(path_, what); }
  void need(size_t pos, size_t n) const {
    if (pos + n > b_.size() || pos + n < pos)
      throw corrupt("the file ends inside its checks (byte " + std::to_string(pos) + ")");
  }
  std::vector<FooterField> read_footer(size_t pos) const;
  // Reads the entries; false when they do not end at `end` with this lookup record size.
  bool read_entries(const std::vector<FooterField>& fields, size_t count, size_t lookup_size,
                    size_t end, std::vector<Entry>* out) const;

  std::string path_;
  std::string b_;
  std::vector<FieldCheck> checks_;
  std::vector<std::string> notes_;
};

std::vector<FooterField> Validity::read_footer(size_t pos) const {
  need(pos, 6);
  size_t n = get_le16(&b_[pos]);
  pos += 6 + n * 2;  // count, 4 unknown bytes, field numbers
  need(pos, n * 2 + 79);
  std::vector<FooterField> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].type = static_cast<uint8_t>(b_[pos + i * 2]);
    out[i].size = static_cast<uint8_t>(b_[pos + i * 2 + 1]);
  }
  pos += n * 2 + 79;  // types, original table name
  for (size_t i = 0; i < n; ++i) {
    size_t end = b_.find('\0', pos);
    if (end == std::string::npos) throw corrupt("field names run past the end of the file");
    out[i].name = b_.substr(pos, end - pos);
    pos = end + 1;
  }
  return out;
}

bool Validity::read_entries(const std::vector<FooterField>& fields, size_t count,
                            size_t lookup_size, size_t end, std::vector<Entry>* out) const {
  out->clear();
  size_t pos = 0x35;
  for (size_t n = 0; n < count; ++n) {
    if (pos + 0x1c > b_.size()) return false;
    const char* e = b_.data() + pos;
    Entry en;
    en.footer_field = static_cast<uint8_t>(e[0]);
    if (en.footer_field >= fields.size()) return false;
    size_t picture = static_cast<uint8_t>(e[1]);
    en.required = e[2] != 0;
    uint16_t width =
        idx::field_width({fields[en.footer_field].type, fields[en.footer_field].size, ""});
    bool has_lookup = get_le32(e + 4) != 0, has_min = get_le32(e + 0x0c) != 0,
         has_max = get_le32(e + 0x10) != 0, has_def = get_le32(e + 0x14) != 0,
         has_pic = get_le32(e + 0x18) != 0 && picture > 0;
    pos += 0x1c;
    auto take = [&](size_t len, std::string* to) {
      if (pos + len > b_.size()) return false;
      *to = b_.substr(pos, len);
      pos += len;
      return true;
    };
    std::string lookup;
    if ((has_lookup && !take(lookup_size, &lookup)) || (has_min && !take(width, &en.min)) ||
        (has_max && !take(width, &en.max)) || (has_def && !take(width, &en.def)) ||
        (has_pic && !take(picture, &en.picture)))
      return false;
    en.lookup_table = lookup.substr(0, lookup.find('\0'));
    if (has_lookup && en.lookup_table.empty()) en.lookup_table = '?';
    en.picture = en.picture.substr(0, en.picture.find('\0'));
    out->push_back(std::move(en));
  }
  return pos == end;
}

void Validity::parse(const TableLayout& layout, const Schema& schema) {
  need(0, 0x35);
  int version = static_cast<uint8_t>(b_[1]);
  if (version < 9) {
    notes_.push_back(path_ + ": validity checks of Paradox 3.x tables are not read");
    return;
  }
  size_t count = static_cast<uint8_t>(b_[2]);
  size_t footer = get_le32(&b_[9]);
  size_t ri = get_le32(&b_[0x0d]);
  if (footer < 0x35 || footer > b_.size()) throw corrupt("the field list lies outside the file");
  if (ri != 0 && (ri < 0x35 || ri > footer))
    throw corrupt("the referential integrity part lies outside the checks");
  std::vector<FooterField> fields = read_footer(footer);
  std::vector<Entry> entries;
  size_t end = ri ? ri : footer;
  // A lookup's record is 0x50 bytes in the files seen; older writers stored only the name.
  if (!read_entries(fields, count, 0x50, end, &entries) &&
      !read_entries(fields, count, 0x1a, end, &entries))
    throw corrupt("its " + std::to_string(count) + " checks do not fill the space before the " +
                  "field list");
  if (ri) notes_.push_back(path_ + ": referential integrity rules are recognised, not enforced");
  for (const Entry& e : entries) {
    const FooterField& ff = fields[e.footer_field];
    auto at = schema.find(ff.name);
    if (!at || *at >= layout.fields.size() || layout.fields[*at].type != ff.type ||
        is_blob(ff.type)) {
      notes_.push_back(path_ + ": checks of field \"" + ff.name +
                       "\" skipped: the table has no such field of that type");
      continue;
    }
    if (!e.picture.empty())
      notes_.push_back(path_ + ": picture \"" + e.picture + "\" of field \"" + ff.name +
                       "\" is not enforced");
    if (!e.lookup_table.empty())
      notes_.push_back(path_ + ": lookup table of field \"" + ff.name + "\" is not enforced");
    FieldCheck c;
    c.field = *at;
    c.name = schema[*at].name;
    c.required = e.required;
    const FieldLayout& fl = layout.fields[*at];
    auto value = [&](const std::string& raw) -> std::optional<Value> {
      if (raw.empty()) return std::nullopt;
      bool bad = false;
      Value v = decode_field(fl, raw.data(), *layout.text_codepage, &bad);
      if (bad) {
        notes_.push_back(path_ + ": a bound of field \"" + ff.name + "\" is not a valid value");
        return std::nullopt;
      }
      if (v.is_null()) return std::nullopt;
      return v;
    };
    c.min = value(e.min);
    c.max = value(e.max);
    c.def = value(e.def);
    if (c.required || c.min || c.max || c.def) checks_.push_back(std::move(c));
  }
}

void Validity::check(const Row& row) const {
  for (const auto& c : checks_) {
    if (c.field >= row.size()) continue;
    const Value& v = row[c.field];
    ErrorPlace place = idx::at(path_);
    place.field = c.name;
    bool blank = v.is_null() || (v.kind() == Value::Kind::kText && v.as_text().empty());
    if (blank) {
      if (c.required)
        throw Error(ErrorCode::kConstraint, "field \"" + c.name + "\" is required", place);
      continue;
    }
    if (c.min && Value::compare(v, *c.min) < 0)
      throw Error(ErrorCode::kConstraint,
                  "value " + excerpt(v.to_string()) + " of field \"" + c.name +
                      "\" is below its minimum " + c.min->to_string(),
                  place);
    if (c.max && Value::compare(v, *c.max) > 0)
      throw Error(ErrorCode::kConstraint,
                  "value " + excerpt(v.to_string()) + " of field \"" + c.name +
                      "\" is above its maximum " + c.max->to_string(),
                  place);
  }
}

}  // namespace

std::unique_ptr<ValidityChecks> ValidityChecks::open(Env& env, const TableLayout& layout,
                                                     const Schema& schema) {
  auto path = env.resolve(path::replace_extension(layout.path, ".VAL"));
  if (!path) return nullptr;
  auto f = env.open(*path, OpenMode::kRead);
  std::string bytes(f->size(), '\0');
  f->read_exact(0, bytes.data(), bytes.size());
  auto v = std::make_unique<Validity>(*path, std::move(bytes));
  v->parse(layout, schema);
  return v;
}

}  // namespace tessaly::paradox
