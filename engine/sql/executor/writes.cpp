// INSERT, UPDATE and DELETE: all writes of a statement go to the table inside one begin/commit,
// rolled back on any failure. Rows are written as they are computed, so that a statement of any
// size holds only a few of them; where writing could change what is still to be read (a
// statement that reads the table it writes, a row that moves), the rows are computed first and
// kept in a temporary file.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/spill.h"
#include "sql/binder/binder.h"
#include "sql/executor/row_codec.h"
#include "sql/executor/statements.h"
#include "tessaly/append_rows.h"
#include "tessaly/error.h"
#include "tessaly/interrupt.h"

namespace tessaly::sql {
namespace {

// Runs `writes` as one unit of work on the table.
template <typename F>
void in_transaction(Table& t, F writes) {
  t.begin();
  try {
    writes();
    t.commit();
  } catch (...) {
    try {
      t.rollback();
    } catch (...) {
    }
    throw;
  }
}

// Rows (and a row id each) a write computes before it changes anything, kept in a temporary
// file so that any number of them fits; in memory when the tables read are encrypted, whose
// rows must not reach the disk in the clear.
class WriteRowSpool {
 public:
  WriteRowSpool(Catalog& cat, size_t width)
      : files_(cat.env(), cat.query().temp_dir, "the rows of a write"),
        in_memory_(cat.any_encrypted()),
        width_(width) {
    if (!in_memory_) files_.guard([&] { writer_.emplace(files_.create(), kBuffer); });
    row_.resize(width);
  }
  void add(const Row& values, RowId id = 0) {
    if (in_memory_) {
      held_.emplace_back(id, values);
      return;
    }
    scratch_.assign(reinterpret_cast<const char*>(&id), sizeof id);
    for (size_t k = 0; k < width_; ++k) codec::put(scratch_, values[k]);
    files_.guard([&] { writer_->append(scratch_.data(), static_cast<uint32_t>(scratch_.size())); });
  }
  void finish() {
    if (!in_memory_) files_.guard([&] { reader_.emplace(writer_->finish(), kBuffer); });
  }
  bool next() {
    if (in_memory_) {
      if (at_ == held_.size()) return false;
      id_ = held_[at_].first;
      row_ = std::move(held_[at_++].second);
      return true;
    }
    bool more = false;
    files_.guard([&] { more = reader_->next(); });
    if (!more) return false;
    const char* p = reader_->data();
    std::memcpy(&id_, p, sizeof id_);
    p += sizeof id_;
    codec::View v;
    for (size_t k = 0; k < width_; ++k) {
      p = codec::read(p, v);
      codec::assign(row_[k], v);
    }
    return true;
  }
  RowId id() const { return id_; }
  const Row& row() const { return row_; }

 private:
  static constexpr size_t kBuffer = size_t{1} << 20;
  SpillFiles files_;
  bool in_memory_;
  size_t width_;
  std::optional<SpillWriter> writer_;
  std::optional<SpillReader> reader_;
  std::vector<std::pair<RowId, Row>> held_;
  size_t at_ = 0;
  std::string scratch_;
  RowId id_ = 0;
  Row row_;
};

// Row ids of a write, given back last first; whole chunks of them go to a temporary file, so
// that any number of them fits in the memory of one chunk.
class RowIdStack {
 public:
  explicit RowIdStack(Catalog& cat)
      : files_(cat.env(), cat.query().temp_dir, "the rows of a write") {
    chunk_.reserve(kChunk);
  }
  void push(RowId id) {
    if (chunk_.size() == kChunk) {
      files_.guard([&] {
        if (!file_) file_ = files_.create();
        file_->write_at(stored_ * sizeof(RowId), chunk_.data(), kChunk * sizeof(RowId));
      });
      stored_ += kChunk;
      chunk_.clear();
    }
    chunk_.push_back(id);
  }
  uint64_t size() const { return stored_ + chunk_.size(); }
  bool pop(RowId* id) {
    if (chunk_.empty()) {
      if (stored_ == 0) return false;
      stored_ -= kChunk;
      chunk_.resize(kChunk);
      files_.guard([&] {
        if (file_->read_at(stored_ * sizeof(RowId), chunk_.data(), kChunk * sizeof(RowId)) !=
            kChunk * sizeof(RowId))
          throw Error(ErrorCode::kIo, "a temporary file came back short");
      });
    }
    *id = chunk_.back();
    chunk_.pop_back();
    return true;
  }

 private:
  static constexpr size_t kChunk = size_t{1} << 17;  // 1 MB of ids
  SpillFiles files_;
  std::unique_ptr<File> file_;
  std::vector<RowId> chunk_;
  uint64_t stored_ = 0;  // ids in the file
};

// The length of r.to_string(), without making the text (a check made for every value).
size_t decimal_text_length(const Decimal& r) {
  unsigned __int128 m = r.mantissa < 0 ? -static_cast<unsigned __int128>(r.mantissa)
                                       : static_cast<unsigned __int128>(r.mantissa);
  size_t digits = 1;
  for (; m > UINT64_MAX; m /= 10) ++digits;
  for (uint64_t w = static_cast<uint64_t>(m); w >= 10; w /= 10) ++digits;
  if (r.scale > 0) digits = std::max(digits, static_cast<size_t>(r.scale) + 1) + 1;
  return digits + (r.mantissa < 0 ? 1 : 0);
}

int field_index(const Table& t, const std::string& name, Pos pos) {
  auto i = t.schema().find(name);
  if (!i)
    throw Error(ErrorCode::kNotFound, "column " + name + " (line " + std::to_string(pos.line) +
                                          ", column " + std::to_string(pos.column) +
                                          ") does not exist in table " + t.path());
  return static_cast<int>(*i);
}

// INSERT...SELECT of plain columns of one table, with at most a WHERE: the table formats may
// copy the rows without making every value and its bytes again (append_rows). Called inside
// the target's transaction; nullopt, having written nothing, when the statement is not such a
// copy or the tables have no such way, and the rows then go in one by one.
std::optional<int64_t> copy_plain_columns(const Select& s, Catalog& cat, Table& t,
                                          const std::vector<int>& target) {
  if (s.distinct || s.union_next || s.compound || !s.group_by.empty() || s.having ||
      !s.order_by.empty() || s.from.size() != 1 || s.from[0]->kind != FromItem::Kind::kTable)
    return std::nullopt;
  const FromItem& item = *s.from[0];
  const std::string& name = item.alias.empty() ? item.table : item.alias;
  Table* source = cat.open(item.table, item.pos);
  const Schema& schema = source->schema();
  std::vector<int> columns;
  for (const SelectItem& it : s.items) {
    if (!it.expr) {
      if (!it.star_of.empty()) return std::nullopt;
      for (size_t c = 0; c < schema.size(); ++c) columns.push_back(static_cast<int>(c));
      continue;
    }
    if (it.expr->kind != ExprKind::kColumn || !it.expr->qualifier.empty()) return std::nullopt;
    auto c = schema.find(it.expr->name);
    if (!c) return std::nullopt;
    columns.push_back(static_cast<int>(*c));
  }
  if (columns.size() != target.size()) return std::nullopt;
  std::vector<int> from(t.schema().size(), -1);
  for (size_t j = 0; j < target.size(); ++j) from[target[j]] = columns[j];
  // The selection was bound already; a condition that binds there but not over the table
  // alone (a qualifier by the table's name beside its alias) leaves the copy to the rows.
  Binder b(cat);
  b.use_table(source, name);
  NodePtr where;
  try {
    if (s.where) where = b.expression(*s.where);
  } catch (const Error&) {
    return std::nullopt;
  }
  std::vector<bool> needed = b.table_needed();
  Frame f;
  f.rows.assign(2, &null_row());
  auto keep = [&](const Row& row) {
    check_interrupt();
    if (!where) return true;
    f.rows[0] = &row;
    return test(*where, f) == 1;
  };
  auto convert = [&](const Value& v, size_t column, int64_t record) {
    return to_field(v, t.schema()[column], t, record);
  };
  std::optional<uint64_t> n = append_rows(t, *source, from, &needed, keep, convert);
  if (!n) return std::nullopt;
  check_rows_read(*source);
  return static_cast<int64_t>(*n);
}

}  // namespace

Value to_field(const Value& v, const Field& f, const Table& table, int64_t record) {
  if (v.is_null()) return v;
  ErrorPlace place{table.path(), record, f.name};
  auto shown = [&] {
    return v.kind() == Value::Kind::kText ? "'" + excerpt(v.as_text()) + "'"
                                          : excerpt(v.to_string());
  };
  auto fail = [&](const std::string& why) {
    return Error(ErrorCode::kInvalid,
                 "value " + shown() + " does not fit column " + f.name + " (" +
                     field_type_name(f.type) + "): " + why,
                 place);
  };
  auto convert = [&](Value::Kind k) {
    if (v.kind() == k) return v;  // what the cast would give, without its cost per row
    try {
      return cast_value(v, type_of_kind(k), "");
    } catch (const Error&) {
      throw fail("wrong kind of value");
    }
  };
  auto whole = [&]() -> int64_t {
    if (v.kind() == Value::Kind::kInt) return v.as_int();
    Value d = convert(Value::Kind::kDecimal);
    Decimal x = d.as_decimal();
    __int128 p = pow10_128(x.scale);
    if (x.mantissa % p != 0) throw fail("not a whole number");
    __int128 q = x.mantissa / p;
    if (q < INT64_MIN || q > INT64_MAX) throw fail("out of range");
    return static_cast<int64_t>(q);
  };
  // Exact values must not lose digits; floating point ones are rounded to the field's scale.
  auto scaled = [&](int scale) {
    const bool exact = v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kDecimal;
    Decimal x = exact ? v.as_decimal() : convert(Value::Kind::kDecimal).as_decimal();
    Decimal r = x.rescaled(scale);
    if (v.kind() != Value::Kind::kDouble && r.compare(x) != 0)
      throw fail("more than " + std::to_string(scale) + " decimals");
    return r;
  };
  switch (f.type) {
    case FieldType::kChar:
    case FieldType::kVarChar:
    case FieldType::kMemo:
    case FieldType::kFmtMemo: {
      if (v.kind() == Value::Kind::kBytes) throw fail("binary value in a text column");
      Value t = convert(Value::Kind::kText);
      if ((f.type == FieldType::kChar || f.type == FieldType::kVarChar) && f.size > 0 &&
          utf8_length(t.as_text()) > static_cast<size_t>(f.size))
        throw fail("longer than " + std::to_string(f.size) + " characters");
      return t;
    }
    case FieldType::kShort: {
      int64_t x = whole();
      if (x < -32767 || x > 32767) throw fail("out of range for SMALLINT");
      return Value::integer(x);
    }
    case FieldType::kLong:
    case FieldType::kAutoInc: {
      int64_t x = whole();
      if (x < -2147483647 || x > 2147483647) throw fail("out of range for INTEGER");
      return Value::integer(x);
    }
    case FieldType::kNumeric: {
      // A dBASE F field keeps a number as far as its width allows (more decimals, exponent
      // notation): the field's codec chooses the text, and refuses what the width cannot hold.
      if (f.native == 'F' && format_of(table.path()) == Format::kDbase) {
        if (v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kDecimal ||
            v.kind() == Value::Kind::kDouble)
          return v;
        return convert(Value::Kind::kDouble);
      }
      Decimal r = scaled(f.decimals);
      if (f.size > 0 && decimal_text_length(r) > static_cast<size_t>(f.size))
        throw fail("wider than " + std::to_string(f.size) + " characters");
      return Value::decimal(r);
    }
    case FieldType::kBcd: {
      Decimal r = scaled(f.decimals);
      if (r.to_string().size() > 34) throw fail("more than 32 digits");
      return Value::decimal(r);
    }
    case FieldType::kDouble:
      return convert(Value::Kind::kDouble);
    case FieldType::kCurrency:
      if (value_kind_of(f.type) == Value::Kind::kDouble ||
          format_of(table.path()) == Format::kParadox)
        return convert(Value::Kind::kDouble);
      return Value::decimal(scaled(4));
    case FieldType::kDate:
      return convert(Value::Kind::kDate);
    case FieldType::kTime:
      return convert(Value::Kind::kTime);
    case FieldType::kTimestamp:
      return convert(Value::Kind::kTimestamp);
    case FieldType::kLogical:
      return convert(Value::Kind::kBool);
    default:
      return convert(Value::Kind::kBytes);
  }
}

int64_t run_insert(const Statement& st, Catalog& cat) {
  Table* t = cat.open(st.table, st.table_pos, LockMode::kExclusive);
  const Schema& schema = t->schema();
  std::vector<int> target;
  if (st.columns.empty()) {
    for (size_t i = 0; i < schema.size(); ++i) target.push_back(static_cast<int>(i));
  } else {
    for (const std::string& c : st.columns) {
      int i = field_index(*t, c, st.table_pos);
      for (int j : target)
        if (j == i) throw Error(ErrorCode::kInvalid, "column " + c + " is named twice in INSERT");
      target.push_back(i);
    }
  }
  // Each row is converted and checked just before it goes in; one that does not fit undoes
  // the rows before it with the rest of the transaction.
  const int64_t base = static_cast<int64_t>(t->row_count());
  int64_t count = 0;
  Row r(schema.size());
  auto put = [&](const Row& source) {
    for (size_t j = 0; j < target.size(); ++j)
      r[target[j]] = to_field(source[j], schema[target[j]], *t, base + count + 1);
    t->insert(r);
    t->forget_row_ids();  // no id of a row inserted is used: none need remapping as rows move
    ++count;
  };
  if (st.select) {
    Binder b(cat);
    const size_t uses = cat.uses(t);
    BoundQuery q = b.select(*st.select);
    if (q.columns.size() != target.size())
      throw Error(ErrorCode::kInvalid, "INSERT names " + std::to_string(target.size()) +
                                           " columns but the selection gives " +
                                           std::to_string(q.columns.size()));
    if (cat.uses(t) == uses) {
      // The selection does not read the table written: its rows go in as they come.
      in_transaction(*t, [&] {
        if (auto copied = copy_plain_columns(*st.select, cat, *t, target)) {
          count = *copied;
          return;
        }
        q.stream->open(nullptr);
        while (q.stream->next()) put(q.stream->row());
      });
      return count;
    }
    // The selection reads the table it fills: all of it is read before the first row goes in,
    // so that it never sees its own rows.
    WriteRowSpool spool(cat, q.columns.size());
    q.stream->open(nullptr);
    while (q.stream->next()) spool.add(q.stream->row());
    spool.finish();
    in_transaction(*t, [&] {
      while (spool.next()) put(spool.row());
    });
    return count;
  }
  std::vector<Row> source;
  Binder b(cat);
  b.use_table(nullptr, "");  // VALUES read no table
  Frame f;
  for (const auto& values : st.rows) {
    if (values.size() != target.size())
      throw Error(ErrorCode::kInvalid, "INSERT names " + std::to_string(target.size()) +
                                           " columns but gives " + std::to_string(values.size()) +
                                           " values (line " + std::to_string(values[0]->pos.line) +
                                           ")");
    Row v;
    for (const auto& e : values) {
      NodePtr n = b.expression(*e);
      v.push_back(eval(*n, f));
    }
    source.push_back(std::move(v));
  }
  in_transaction(*t, [&] {
    for (const Row& v : source) {
      check_interrupt();
      put(v);
    }
  });
  return count;
}

int64_t run_update(const Statement& st, Catalog& cat) {
  Table* t = cat.open(st.table, st.table_pos, LockMode::kExclusive);
  const size_t uses = cat.uses(t);
  Binder b(cat);
  b.use_table(t, st.table);
  NodePtr where = st.where ? b.expression(*st.where) : nullptr;
  std::vector<std::pair<int, NodePtr>> sets;
  for (const auto& [col, e] : st.sets)
    sets.emplace_back(field_index(*t, col, e->pos), b.expression(*e));
  // The scan decodes only what the statement reads; the matching rows get their new values
  // only, and the table changes just those fields.
  std::vector<bool> needed = b.table_needed();
  std::vector<int> fields;
  bool moves = false;  // a new key moves its row (Paradox), where the scan could meet it again
  for (const auto& s : sets) {
    fields.push_back(s.first);
    moves = moves || s.first < t->key_fields();
  }
  // Rows that stay where they are change as the scan passes them, unless the statement reads
  // the table again elsewhere (a subquery), which must see it as it was.
  const bool streamed = !moves && cat.uses(t) == uses;
  // Rows that move are found again by their old key rather than by where the scan saw them,
  // so that the table need not remap ids through every move of the statement (memory that
  // would grow with each row). Keys are unique and a row cannot take a key another row still
  // holds, so the old key names the same row until that row's own change.
  const int keys = moves ? t->key_fields() : 0;
  for (int k = 0; k < keys; ++k) needed[k] = true;
  int64_t count = 0;
  Frame f;
  f.rows.assign(2, &null_row());
  Row values(sets.size());
  // Calls fn(id, values) for every row that matches.
  auto each_change = [&](const auto& fn) {
    auto cursor = t->scan(&needed);
    int64_t record = 0;
    while (cursor->next()) {
      check_interrupt();
      ++record;
      f.rows[0] = &cursor->row();
      if (where && test(*where, f) != 1) continue;
      for (size_t k = 0; k < sets.size(); ++k)
        values[k] = to_field(eval(*sets[k].second, f), t->schema()[sets[k].first], *t, record);
      fn(cursor->id(), values);
    }
    cursor.reset();
    check_rows_read(*t);
  };
  if (streamed) {
    in_transaction(*t, [&] {
      each_change([&](RowId id, const Row& v) {
        t->update_fields(id, fields, v);
        ++count;
      });
    });
    return count;
  }
  WriteRowSpool spool(cat, sets.size() + static_cast<size_t>(keys));
  Row spooled(sets.size() + static_cast<size_t>(keys));
  each_change([&](RowId id, const Row& v) {
    std::copy(v.begin(), v.end(), spooled.begin());
    for (int k = 0; k < keys; ++k) spooled[sets.size() + k] = f.rows[0]->at(k);
    spool.add(spooled, id);
  });
  spool.finish();
  Row key(static_cast<size_t>(keys));
  in_transaction(*t, [&] {
    while (spool.next()) {
      check_interrupt();
      if (keys == 0) {
        t->update_fields(spool.id(), fields, spool.row());
        ++count;
        continue;
      }
      const Row& r = spool.row();
      const auto split = r.begin() + static_cast<ptrdiff_t>(sets.size());
      std::copy(r.begin(), split, values.begin());
      std::copy(split, r.end(), key.begin());
      std::optional<RowId> found = t->find_key(key);
      if (!found)
        throw Error(ErrorCode::kNotFound,
                    "a row to update is no longer found by its key in " + t->path());
      t->update_fields(*found, fields, values);
      t->forget_row_ids();
      ++count;
    }
  });
  return count;
}

int64_t run_delete(const Statement& st, Catalog& cat) {
  Table* t = cat.open(st.table, st.table_pos, LockMode::kExclusive);
  const size_t uses = cat.uses(t);
  Binder b(cat);
  b.use_table(t, st.table);
  NodePtr where = st.where ? b.expression(*st.where) : nullptr;
  std::vector<bool> needed = b.table_needed();
  Frame f;
  f.rows.assign(2, &null_row());
  auto each_match = [&](const auto& fn) {
    auto cursor = t->scan(&needed);
    while (cursor->next()) {
      check_interrupt();
      f.rows[0] = &cursor->row();
      if (where && test(*where, f) != 1) continue;
      fn(cursor->id());
    }
    cursor.reset();
    check_rows_read(*t);
  };
  int64_t count = 0;
  // A dBASE record is only marked deleted where it lies: the scan goes on past it unharmed.
  // Paradox closes the gap, moving the rows after it, so those are listed first.
  if (format_of(t->path()) == Format::kDbase && cat.uses(t) == uses) {
    in_transaction(*t, [&] {
      each_match([&](RowId id) {
        t->remove(id);
        ++count;
      });
    });
    return count;
  }
  // Last to first, each removal leaves the rows still to remove where the scan saw them, so
  // the table need not keep a remapping of ids that grows with every row removed.
  RowIdStack ids(cat);
  each_match([&](RowId id) { ids.push(id); });
  count = static_cast<int64_t>(ids.size());
  in_transaction(*t, [&] {
    // A bounded run of ids at a time: the rows of one block close up once.
    constexpr size_t kRun = 4096;
    std::vector<RowId> run;
    RowId id;
    for (bool more = true; more;) {
      run.clear();
      while (run.size() < kRun && (more = ids.pop(&id))) run.push_back(id);
      if (run.empty()) break;
      check_interrupt();
      t->remove_rows(run);
      t->forget_row_ids();
    }
  });
  return count;
}

}  // namespace tessaly::sql
