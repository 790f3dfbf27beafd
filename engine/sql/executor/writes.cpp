// INSERT, UPDATE and DELETE: every new row is computed and checked first, then all writes go to
// the table inside one begin/commit, rolled back on any failure.
#include <cmath>

#include "sql/binder/binder.h"
#include "sql/executor/statements.h"
#include "tessaly/error.h"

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

int field_index(const Table& t, const std::string& name, Pos pos) {
  auto i = t.schema().find(name);
  if (!i)
    throw Error(ErrorCode::kNotFound, "column " + name + " (line " + std::to_string(pos.line) +
                                          ", column " + std::to_string(pos.column) +
                                          ") does not exist in table " + t.path());
  return static_cast<int>(*i);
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
    Decimal x = convert(Value::Kind::kDecimal).as_decimal();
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
      if (f.size > 0 && r.to_string().size() > static_cast<size_t>(f.size))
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
  std::vector<Row> source;
  if (st.select) {
    Binder b(cat);
    BoundQuery q = b.select(*st.select);
    if (q.columns.size() != target.size())
      throw Error(ErrorCode::kInvalid, "INSERT names " + std::to_string(target.size()) +
                                           " columns but the selection gives " +
                                           std::to_string(q.columns.size()));
    q.stream->open(nullptr);
    while (q.stream->next()) source.push_back(q.stream->row());
  } else {
    Binder b(cat);
    b.use_table(nullptr, "");  // VALUES read no table
    Frame f;
    for (const auto& values : st.rows) {
      if (values.size() != target.size())
        throw Error(ErrorCode::kInvalid, "INSERT names " + std::to_string(target.size()) +
                                             " columns but gives " + std::to_string(values.size()) +
                                             " values (line " +
                                             std::to_string(values[0]->pos.line) + ")");
      Row r;
      for (const auto& e : values) {
        NodePtr n = b.expression(*e);
        r.push_back(eval(*n, f));
      }
      source.push_back(std::move(r));
    }
  }
  // Convert and check everything before the first write.
  int64_t base = static_cast<int64_t>(t->row_count());
  std::vector<Row> rows;
  rows.reserve(source.size());
  for (size_t k = 0; k < source.size(); ++k) {
    Row r(schema.size());
    for (size_t j = 0; j < target.size(); ++j)
      r[target[j]] =
          to_field(source[k][j], schema[target[j]], *t, base + static_cast<int64_t>(k) + 1);
    rows.push_back(std::move(r));
  }
  in_transaction(*t, [&] {
    for (const Row& r : rows) t->insert(r);
  });
  return static_cast<int64_t>(rows.size());
}

int64_t run_update(const Statement& st, Catalog& cat) {
  Table* t = cat.open(st.table, st.table_pos, LockMode::kExclusive);
  Binder b(cat);
  b.use_table(t, st.table);
  NodePtr where = st.where ? b.expression(*st.where) : nullptr;
  std::vector<std::pair<int, NodePtr>> sets;
  for (const auto& [col, e] : st.sets)
    sets.emplace_back(field_index(*t, col, e->pos), b.expression(*e));
  // The scan decodes only what the statement reads; the matching rows keep their new values
  // only, and the table changes just those fields.
  std::vector<bool> needed = b.table_needed();
  // A row to change and its new values, one per SET.
  struct Change {
    RowId id;
    Row values;
  };
  std::vector<Change> changes;
  auto cursor = t->scan(&needed);
  Frame f;
  f.rows.assign(2, &null_row());
  int64_t record = 0;
  while (cursor->next()) {
    ++record;
    f.rows[0] = &cursor->row();
    if (where && test(*where, f) != 1) continue;
    Change c{cursor->id(), Row(sets.size())};
    for (size_t k = 0; k < sets.size(); ++k)
      c.values[k] = to_field(eval(*sets[k].second, f), t->schema()[sets[k].first], *t, record);
    changes.push_back(std::move(c));
  }
  cursor.reset();
  check_rows_read(*t);
  std::vector<int> fields;
  for (const auto& s : sets) fields.push_back(s.first);
  in_transaction(*t, [&] {
    for (const Change& c : changes) t->update_fields(c.id, fields, c.values);
  });
  return static_cast<int64_t>(changes.size());
}

int64_t run_delete(const Statement& st, Catalog& cat) {
  Table* t = cat.open(st.table, st.table_pos, LockMode::kExclusive);
  Binder b(cat);
  b.use_table(t, st.table);
  NodePtr where = st.where ? b.expression(*st.where) : nullptr;
  std::vector<RowId> ids;
  std::vector<bool> needed = b.table_needed();
  auto cursor = t->scan(&needed);
  Frame f;
  f.rows.assign(2, &null_row());
  while (cursor->next()) {
    f.rows[0] = &cursor->row();
    if (where && test(*where, f) != 1) continue;
    ids.push_back(cursor->id());
  }
  cursor.reset();
  check_rows_read(*t);
  in_transaction(*t, [&] {
    for (RowId id : ids) t->remove(id);
  });
  return static_cast<int64_t>(ids.size());
}

}  // namespace tessaly::sql
