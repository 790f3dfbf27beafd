#include "dbase/index/tag_index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/external_sort.h"
#include "tessaly/error.h"

namespace tessaly::dbase::index {

std::string TagIndex::sortable(std::string_view key, uint32_t recno) {
  std::string r(4, '\0');
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(recno >> (24 - 8 * i));
  r.append(key);
  return r;
}

TagIndex::TagIndex(Env& env, const TableLayout& layout, std::unique_ptr<TxFile> file,
                   bool read_only)
    : env_(env), layout_(layout), file_(std::move(file)), read_only_(read_only) {}

void TagIndex::refresh() const {
  if (settled_ && !file_->in_transaction()) return;
  settled_ = false;
  tags_ = const_cast<TagIndex*>(this)->read_tags();
  refresh_reason();
  size_ = file_->size();
  settled_ = !file_->in_transaction();
}

uint64_t TagIndex::file_size() const {
  return settled_ && !file_->in_transaction() ? size_ : file_->size();
}

void TagIndex::refresh_reason() const {
  reason_.clear();
  for (const TagDef& t : tags_) {
    try {
      if (!t.problem.empty()) throw Error(ErrorCode::kUnsupported, t.problem);
      const Compiled& c = compiled(t);
      std::string why = mismatch(t, *c.key);
      if (!why.empty()) throw Error(ErrorCode::kUnsupported, why);
      if (c.filter && c.filter->type() != 'L') {
        throw Error(ErrorCode::kUnsupported, "the FOR condition is not a logical expression");
      }
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kUnsupported) throw;
      reason_ = "index " + path::filename(file_->path()) + ", tag " + t.name + " (" + t.expression +
                (t.filter.empty() ? "" : " FOR " + t.filter) + "): " + e.bare_message();
      return;
    }
  }
}

std::string TagIndex::unsupported_reason() const {
  refresh();
  return reason_;
}

std::vector<std::string> TagIndex::tag_names() const {
  refresh();
  std::vector<std::string> out;
  for (const TagDef& t : tags_) out.push_back(t.name);
  return out;
}

const TagIndex::Compiled& TagIndex::compiled(const TagDef& tag) const {
  const std::string id = tag.expression + '\0' + tag.filter;
  auto it = cache_.find(id);
  if (it != cache_.end()) return it->second;
  Compiled c;
  c.key = Expr::compile(tag.expression, layout_);
  if (!tag.filter.empty()) c.filter = Expr::compile(tag.filter, layout_);
  return cache_.emplace(id, std::move(c)).first->second;
}

void TagIndex::prepare_write() {
  refresh();
  if (read_only_) {
    throw Error(ErrorCode::kReadOnly, "index opened read-only", ErrorPlace{file_->path(), -1, ""});
  }
  if (!reason_.empty())
    throw Error(ErrorCode::kUnsupported, reason_, ErrorPlace{file_->path(), -1, ""});
}

const TagDef& TagIndex::find_tag(const std::string& name) const {
  for (const TagDef& t : tags_)
    if (upper_ascii(t.name) == upper_ascii(name)) return t;
  throw Error(ErrorCode::kNotFound, "no index tag named " + name,
              ErrorPlace{file_->path(), -1, ""});
}

std::optional<std::string> TagIndex::key_of(const TagDef& tag, std::string_view record) const {
  const Compiled& c = compiled(tag);
  if (c.filter && !c.filter->eval(record).logical) return std::nullopt;
  return encode(tag, c.key->eval(record));
}

std::optional<std::string> TagIndex::key_for(const std::string& tag, std::string_view record) {
  // Keys depend only on a tag's expression, so the tags as last read serve unless it is new.
  const TagDef* def = nullptr;
  for (const TagDef& t : tags_)
    if (upper_ascii(t.name) == upper_ascii(tag)) def = &t;
  if (!def) {
    refresh();
    def = &find_tag(tag);
  }
  if (!def->problem.empty()) throw Error(ErrorCode::kUnsupported, def->problem);
  return key_of(*def, record);
}

std::vector<Entry> TagIndex::entries(const std::string& tag) {
  refresh();
  return collect(find_tag(tag));
}

std::vector<Entry> TagIndex::collect(const TagDef& tag) {
  auto store = open_store(tag);
  std::vector<Entry> out;
  Tree(*store).walk([&](const Entry& e) { out.push_back(e); });
  return out;
}

void TagIndex::spool(const TagDef& tag, ExternalSort& to) {
  auto store = open_store(tag);
  Tree(*store).walk([&](const Entry& e) { to.add(sortable(e.key, e.recno)); });
}

std::vector<uint32_t> TagIndex::walk(const std::string& tag) {
  std::vector<uint32_t> out;
  for (const Entry& e : entries(tag)) out.push_back(e.recno);
  return out;
}

std::vector<uint32_t> TagIndex::range(const std::string& tag, const std::string* low,
                                      bool low_inclusive, const std::string* high,
                                      bool high_inclusive) {
  refresh();
  const TagDef& def = find_tag(tag);
  std::optional<std::string> lo, hi;
  if (low) lo = key_of(def, *low);
  if (high) hi = key_of(def, *high);
  std::vector<uint32_t> out;
  auto store = open_store(def);
  Tree(*store).scan(lo ? &*lo : nullptr, [&](const Entry& e) {
    if (lo && !low_inclusive && compare(def, e.key, *lo) == 0) return true;
    if (hi) {
      const int c = compare(def, e.key, *hi);
      if (c > 0 || (c == 0 && !high_inclusive)) return false;
    }
    out.push_back(e.recno);
    return true;
  });
  return out;
}

void TagIndex::add_entry(const TagDef& tag, const std::string& key, uint32_t recno,
                         std::string_view record) {
  auto store = open_store(tag);
  Tree tree(*store);
  if (tag.unique || tag.candidate) {
    if (auto holder = tree.find(key)) {
      if (tag.candidate) throw duplicate(tag, recno, record);
      if (*holder < recno) return;  // the tag keeps the lowest record with each value
      tree.remove(key, *holder);
    }
  }
  tree.insert(key, recno);
}

void TagIndex::remove_entry(const TagDef& tag, const std::string& key, uint32_t recno) {
  auto store = open_store(tag);
  Tree tree(*store);
  if (tree.remove(key, recno)) {
    if (tag.unique) {
      if (auto next = first_record_with(tag, key, recno)) tree.insert(key, *next);
    }
    return;
  }
  if (tag.unique && tree.find(key)) return;  // a lower record holds this value
  throw Error(ErrorCode::kCorrupt,
              "index tag " + tag.name +
                  " has no entry for this record: the index does not "
                  "match the table and needs to be rebuilt",
              {file_->path(), static_cast<int64_t>(recno), ""});
}

// The lowest record other than `except` whose key in a unique tag equals `key`, read from the
// table file (only the record being changed is in flux, and it is excluded).
std::optional<uint32_t> TagIndex::first_record_with(const TagDef& tag, const std::string& key,
                                                    uint32_t except) {
  auto dbf = env_.open(layout_.path, OpenMode::kRead);
  const uint64_t size = dbf->size();
  const size_t len = layout_.record_length;
  if (len == 0) return std::nullopt;
  constexpr size_t kBatch = 256;
  std::string buf(len * kBatch, '\0');
  uint32_t recno = 1;
  for (uint64_t off = layout_.header_length; off + len <= size;) {
    size_t n = dbf->read_at(off, buf.data(), buf.size()) / len;
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i, ++recno) {
      std::string_view rec(buf.data() + i * len, len);
      if (recno == except) continue;
      auto k = key_of(tag, rec);
      if (k && compare(tag, *k, key) == 0) return recno;
    }
    off += n * len;
  }
  return std::nullopt;
}

void TagIndex::insert(uint32_t recno, std::string_view record) {
  prepare_write();
  for (const TagDef& t : tags_) {
    if (auto k = key_of(t, record)) add_entry(t, *k, recno, record);
  }
}

bool TagIndex::update(uint32_t recno, std::string_view old_record, std::string_view new_record) {
  prepare_write();
  bool changed = false;
  for (const TagDef& t : tags_) {
    auto before = key_of(t, old_record);
    auto after = key_of(t, new_record);
    if (before && after && *before == *after) continue;
    if (before) remove_entry(t, *before, recno);
    if (after) add_entry(t, *after, recno, new_record);
    changed = changed || before || after;
  }
  return changed;
}

// The refusal of a record whose key a refusing tag already holds, showing the key as the
// record has it (when the record is at hand).
Error TagIndex::duplicate(const TagDef& tag, uint32_t recno, std::string_view record) const {
  std::string shown;
  if (!record.empty()) {
    XValue v = compiled(tag).key->eval(record);
    switch (v.type) {
      case 'N':
        if (v.exact) {
          shown = v.text;
        } else {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%.15g", v.number);
          shown = buf;
        }
        break;
      case 'D': {
        int y = 0, m = 0, d = 0;
        civil_from_julian(v.julian, &y, &m, &d);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
        shown = v.julian ? buf : "(blank)";
        break;
      }
      case 'L':
        shown = v.logical ? "T" : "F";
        break;
      default:
        shown = v.text;
    }
    size_t a = shown.find_first_not_of(' '), b = shown.find_last_not_of(' ');
    shown = a == std::string::npos ? "(blank)" : shown.substr(a, b - a + 1);
  }
  std::string table = path::filename(layout_.path);
  return Error(ErrorCode::kConstraint,
               "table " + table + ": key " + (shown.empty() ? "" : "\"" + shown + "\" ") +
                   "is already in index tag " + tag.name + ", which refuses duplicates",
               {layout_.path, static_cast<int64_t>(recno), ""});
}

std::unique_ptr<ExternalSort> TagIndex::entry_sort(const TagDef& tag, bool as_added,
                                                   size_t sharing) const {
  ExternalSort::Compare order;
  if (as_added) {
    order = [](std::string_view, std::string_view) { return 0; };
  } else {
    order = [this, &tag](std::string_view a, std::string_view b) {
      if (int c = compare(tag, a.substr(4), b.substr(4))) return c;
      return std::memcmp(a.data(), b.data(), 4);
    };
  }
  return std::make_unique<ExternalSort>(
      std::move(order), "the build of index tag " + tag.name,
      std::max<size_t>(ExternalSort::default_budget() / std::max<size_t>(sharing, 1), 4096));
}

Tree::EntrySource TagIndex::sorted_entries(const TagDef& tag, ExternalSort& sorted,
                                           bool distinct) const {
  auto last = std::make_shared<std::optional<std::string>>();
  return [this, &tag, &sorted, distinct, last](Entry& e) {
    for (;;) {
      if (!sorted.next()) return false;
      std::string_view r = sorted.record();
      e.recno = 0;
      for (int i = 0; i < 4; ++i) e.recno = e.recno << 8 | static_cast<uint8_t>(r[i]);
      e.key.assign(r.substr(4));
      e.child = 0;
      if (!distinct || (!tag.unique && !tag.candidate)) return true;
      if (*last && compare(tag, **last, e.key) == 0) {
        if (tag.candidate) throw duplicate(tag, e.recno, {});
        continue;
      }
      *last = e.key;
      return true;
    }
  };
}

void TagIndex::rebuild(const RecordSource& records) {
  prepare_write();
  std::vector<std::unique_ptr<ExternalSort>> sorts;
  for (const TagDef& t : tags_) sorts.push_back(entry_sort(t, false, tags_.size()));
  records([&](uint32_t recno, std::string_view rec) {
    for (size_t i = 0; i < tags_.size(); ++i) {
      if (auto k = key_of(tags_[i], rec)) sorts[i]->add(sortable(*k, recno));
    }
  });
  std::vector<Tree::EntrySource> all;
  for (size_t i = 0; i < tags_.size(); ++i)
    all.push_back(sorted_entries(tags_[i], *sorts[i], true));
  write_all(tags_, all);
}

// CREATE INDEX names fields; several of them make one character key, each part converted the
// way dBASE users write such keys by hand.
std::vector<IndexSpec> TagIndex::specs() const {
  std::vector<IndexSpec> out;
  for (const TagDef& t : tags()) {
    IndexSpec s;
    s.name = t.name;
    bool field = false;
    for (const auto& f : layout_.fields)
      if (!f.hidden && upper_ascii(f.name) == upper_ascii(t.expression)) field = true;
    if (field)
      s.fields = {t.expression};
    else
      s.expression = t.expression;
    s.filter = t.filter;
    s.unique = t.unique || t.candidate;
    s.distinct = t.candidate;
    s.descending = t.descending;
    out.push_back(std::move(s));
  }
  return out;
}

std::string TagIndex::new_expression(const IndexSpec& spec) const {
  if (!spec.expression.empty()) return spec.expression;
  if (spec.fields.empty()) throw Error(ErrorCode::kInvalid, "an index needs at least one field");
  if (spec.fields.size() == 1) return spec.fields[0];
  std::string expr;
  for (const std::string& name : spec.fields) {
    const FieldLayout* f = nullptr;
    for (const auto& fl : layout_.fields)
      if (upper_ascii(fl.name) == upper_ascii(name) && !fl.hidden) f = &fl;
    if (!f)
      throw Error(ErrorCode::kNotFound, "no field named " + name, ErrorPlace{layout_.path, -1, ""});
    std::string part = f->name;
    switch (f->type) {
      case 'C':
        break;
      case 'N':
      case 'F':
        part = "STR(" + f->name + "," + std::to_string(f->length) + "," +
               std::to_string(f->decimals) + ")";
        break;
      // Binary numbers have no width of their own: STR() gets the widest any of them needs
      // (a 32-bit integer: 11 characters), and for doubles the 20 characters STR() allows with
      // the field's decimals (FoxPro) or 6 (dBASE, whose double field gives none), so that the
      // values a table usually holds keep apart in the key.
      case 'I':
      case '+':
        part = "STR(" + f->name + ",11,0)";
        break;
      case 'B':
      case 'O':
        part = "STR(" + f->name + ",20," + std::to_string(f->decimals ? f->decimals : 6) + ")";
        break;
      case 'Y':
        part = "STR(" + f->name + ",20,4)";
        break;
      case 'D':
        part = "DTOS(" + f->name + ")";
        break;
      case 'L':
        part = "IIF(" + f->name + ",\"T\",\"F\")";
        break;
      default:
        throw Error(ErrorCode::kUnsupported,
                    "field " + f->name + " (type " + std::string(1, f->type) +
                        ") cannot be part of a composite index key: no dBASE function turns it "
                        "into key text",
                    {layout_.path, -1, f->name});
    }
    expr += (expr.empty() ? "" : "+") + part;
  }
  return expr;
}

void TagIndex::add_tag(const IndexSpec& spec, const RecordSource& records) {
  prepare_write();
  TagDef def;
  def.name = upper_ascii(spec.name);
  if (def.name.empty() || def.name.size() > max_name() ||
      def.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos ||
      !(def.name[0] >= 'A' && def.name[0] <= 'Z')) {
    throw Error(ErrorCode::kInvalid,
                "\"" + spec.name +
                    "\" is not a valid tag name (a letter, then letters, digits "
                    "or _, at most " +
                    std::to_string(max_name()) + ")",
                ErrorPlace{file_->path(), -1, ""});
  }
  for (const TagDef& t : tags_) {
    if (t.name == def.name) {
      throw Error(ErrorCode::kConstraint, "index tag " + def.name + " already exists",
                  ErrorPlace{file_->path(), -1, ""});
    }
  }
  if (tags_.size() >= max_tags()) {
    throw Error(ErrorCode::kUnsupported,
                "the index already holds " + std::to_string(max_tags()) + " tags",
                ErrorPlace{file_->path(), -1, ""});
  }
  def.expression = new_expression(spec);
  def.unique = spec.unique || spec.distinct;
  def.candidate = spec.distinct && can_refuse_duplicates();
  def.descending = spec.descending;
  def.filter = spec.filter;
  define(def, *compiled(def).key);

  // The tags kept are read out before the file is rewritten; all go through sorts that spill
  // past their share of the memory budget.
  std::vector<TagDef> tags = tags_;
  tags.push_back(def);
  std::vector<std::unique_ptr<ExternalSort>> sorts;
  for (size_t i = 0; i < tags.size(); ++i)
    sorts.push_back(entry_sort(tags[i], i + 1 < tags.size(), tags.size()));
  for (size_t i = 0; i + 1 < tags.size(); ++i) spool(tags[i], *sorts[i]);
  records([&](uint32_t recno, std::string_view rec) {
    if (auto k = key_of(def, rec)) sorts.back()->add(sortable(*k, recno));
  });
  std::vector<Tree::EntrySource> all;
  for (size_t i = 0; i < tags.size(); ++i)
    all.push_back(sorted_entries(tags[i], *sorts[i], i + 1 == tags.size()));
  write_all(tags, all);
}

// Dropping the tag that made the index unusable is how a user gets the table writable again,
// so only the tags that stay must be understood.
void TagIndex::drop_tag(const std::string& name) {
  refresh();
  if (read_only_) {
    throw Error(ErrorCode::kReadOnly, "index opened read-only", ErrorPlace{file_->path(), -1, ""});
  }
  const std::string target = find_tag(name).name;
  std::vector<TagDef> tags;
  for (const TagDef& t : tags_)
    if (t.name != target) tags.push_back(t);
  tags_ = tags;
  refresh_reason();
  if (!reason_.empty())
    throw Error(ErrorCode::kUnsupported, reason_, ErrorPlace{file_->path(), -1, ""});
  std::vector<std::unique_ptr<ExternalSort>> sorts;
  std::vector<Tree::EntrySource> all;
  for (const TagDef& t : tags) {
    sorts.push_back(entry_sort(t, true, tags.size()));
    spool(t, *sorts.back());
    all.push_back(sorted_entries(t, *sorts.back(), false));
  }
  write_all(tags, all);
}

}  // namespace tessaly::dbase::index
