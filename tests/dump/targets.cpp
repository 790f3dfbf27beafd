/*
 * Reads tables back from PostgreSQL, SQLite and CSV into one shape, TargetTable, and compares that
 * with what the engine read from the source table. The caller gives a family per column, which
 * decides how a value is spelled, so that values can be compared as plain strings. The readers
 * sort their rows, since the selects ask for no order, and expect_same_table walks both sides by
 * position. The database readers return a table without rows when its columns are not as many as
 * the families, and the comparison then stops at the column count.
 */
#include "targets.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "common/temp_dir.h"
#include "tessaly/error.h"

namespace tessaly::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Quotes an identifier for PostgreSQL and SQLite alike, doubling inner quotes: a"b becomes "a""b".
// Being quoted, a name keeps its case and may be a reserved word.
std::string pg_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Quotes a string for both databases: it's becomes 'it''s'. Backslashes pass unchanged, as
// standard SQL strings give them no meaning.
std::string pg_literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Keeps empty parts, because an index column that is an expression has an empty name: "" gives one
// empty part and "a," gives "a" and "". getline drops the empty part after a last separator, so it
// is added by hand.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return {""};
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  if (s.back() == sep) out.emplace_back();
  return out;
}

// A SQLite number in a NUMERIC column: REAL when SQLite could hold it so, as its 15 digits.
std::string sqlite_real_as_number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  // %.15g turns to an exponent for very small and very large values. 0.00001 prints as 1e-05 and
  // is printed again as 0.00001000000000000000, so canonical_number gets plain digits.
  if (std::string(buf).find('e') != std::string::npos) std::snprintf(buf, sizeof buf, "%.20f", v);
  return canonical_number(buf);
}

// Goes by the type each value is stored with, since SQLite lets the rows of one column differ in
// type. The family then settles the spelling, for example an integer 1 in a kBool column becomes
// "t".
std::string sqlite_value(sqlite3_stmt* st, int i, Family family) {
  const int type = sqlite3_column_type(st, i);
  if (type == SQLITE_NULL) return kNullValue;
  if (type == SQLITE_BLOB) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
    return hex_of(std::string(p, p + sqlite3_column_bytes(st, i)));
  }
  if (type == SQLITE_INTEGER) {
    const int64_t v = sqlite3_column_int64(st, i);
    if (family == Family::kBool) return v ? "t" : "f";
    if (family == Family::kFloat) return canonical_float(static_cast<double>(v));
    return std::to_string(v);
  }
  if (type == SQLITE_FLOAT) {
    const double v = sqlite3_column_double(st, i);
    return family == Family::kFloat ? canonical_float(v) : sqlite_real_as_number(v);
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  // The length comes from sqlite3_column_bytes, asked after the text was fetched, so text with a
  // NUL byte inside is taken whole.
  return canonical_from_text(family, std::string(p, p + sqlite3_column_bytes(st, i)), false);
}

// For names and catalog data: NULL becomes "" and text ends at its first NUL byte. SQL that does
// not prepare is recorded as a test failure and gives no rows, so callers simply go on.
std::vector<std::vector<std::string>> sqlite_query(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::vector<std::vector<std::string>> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      row.push_back(t ? t : "");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

std::map<std::string, std::string> tables_of_script(const std::string& script) {
  std::map<std::string, std::string> out;
  std::istringstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("-- Table ")) continue;
    const size_t from = line.rfind(" from ");
    if (from == std::string::npos) continue;
    // Maps source file to table name. In "-- Table people_2 from people.dbf" the prefix takes 9
    // characters and " from " is at 17, so the name is the 8 characters from 9 and the file starts
    // at 23. With rfind, a table name may itself hold " from ".
    out[line.substr(from + 6)] = line.substr(9, from - 9);
  }
  return out;
}

TargetTable read_pg_table(PgServer& pg, const std::string& db, const std::string& table,
                          const std::vector<Family>& families) {
  return read_pg_tables(pg, db, {{table, families}}).at(table);
}

std::map<std::string, TargetTable> read_pg_tables(
    PgServer& pg, const std::string& db, const std::map<std::string, std::vector<Family>>& tables) {
  // First each table's columns and indexes, then the rows of those whose columns are as many
  // as the engine's fields.
  std::vector<std::string> selects;
  for (const auto& [table, families] : tables) {
    // The name is quoted as an identifier and then as a literal, '"people_2"'::regclass, because
    // the cast parses its text as SQL and would fold unquoted capitals. A table that does not
    // exist fails the cast, and queries() throws.
    const std::string rel = pg_literal(pg_name(table)) + "::regclass";
    selects.push_back("SELECT attname FROM pg_attribute WHERE attrelid = " + rel +
                      " AND attnum > 0 AND NOT attisdropped ORDER BY attnum");
    // WITH ORDINALITY keeps the columns in index order, and the LEFT JOIN keeps an expression,
    // which has no attribute, as an empty name. The casts to text make the flags "true" or
    // "false", where COPY would write a boolean as t or f.
    selects.push_back(
        "SELECT i.indisprimary::text, i.indisunique::text, array_to_string(array(SELECT "
        "coalesce(a.attname, '') FROM unnest(i.indkey) WITH ORDINALITY k(n, o) LEFT JOIN "
        "pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.n ORDER BY k.o), ','), "
        "lower(pg_get_indexdef(i.indexrelid)) FROM pg_index i WHERE i.indrelid = " +
        rel);
  }
  const std::vector<PgServer::Rows> schema = pg.queries(db, selects);
  std::map<std::string, TargetTable> out;
  selects.clear();
  std::vector<std::string> selected;
  // Each table has two results, columns at `at` and indexes at `at + 1`. This holds because both
  // loops walk the same map in the same order.
  size_t at = 0;
  for (const auto& [table, families] : tables) {
    TargetTable& t = out[table];
    for (const auto& row : schema[at]) t.columns.push_back(row[0]);
    for (const auto& row : schema[at + 1])
      t.indexes.push_back(
          TargetIndex{row[0] == "true", row[1] == "true", split(row[2], ','), row[3]});
    at += 2;
    // The table stays in `out` with its columns and indexes. As it gets no select, `selected`
    // records which table each result of the second round belongs to.
    if (t.columns.size() != families.size()) continue;
    std::string select = "SELECT ";
    for (size_t i = 0; i < families.size(); ++i)
      select += (i ? ", " : "") + pg_select(families[i], pg_name(t.columns[i]));
    // A table without columns still needs something to select, so that its rows can be counted.
    if (families.empty()) select += "1";
    selects.push_back(select + " FROM " + pg_name(table));
    selected.push_back(table);
  }
  const std::vector<PgServer::Rows> rows = pg.queries(db, selects);
  for (size_t n = 0; n < selected.size(); ++n) {
    TargetTable& t = out[selected[n]];
    const std::vector<Family>& families = tables.at(selected[n]);
    for (const auto& row : rows[n]) {
      std::vector<std::string> values;
      for (size_t i = 0; i < families.size(); ++i)
        values.push_back(row[i] == PgServer::kNull
                             ? kNullValue
                             : canonical_from_text(families[i], row[i], true));
      t.rows.push_back(std::move(values));
    }
    std::sort(t.rows.begin(), t.rows.end());
  }
  return out;
}

TargetTable read_sqlite_table(sqlite3* db, const std::string& table,
                              const std::vector<Family>& families) {
  TargetTable out;
  const std::string lit = pg_literal(table);
  // The primary key is built from table_info, because an INTEGER PRIMARY KEY has no index of its
  // own to list. Its pk value is the 1-based place in the key, which may differ from the column
  // order.
  TargetIndex key{true, true, {}, ""};
  for (const auto& row : sqlite_query(db, "SELECT name, pk FROM pragma_table_info(" + lit + ")")) {
    out.columns.push_back(row[0]);
  }
  for (const auto& row :
       sqlite_query(db, "SELECT name FROM pragma_table_info(" + lit + ") WHERE pk > 0 ORDER BY pk"))
    key.columns.push_back(row[0]);
  if (!key.columns.empty()) out.indexes.push_back(key);
  for (const auto& row :
       sqlite_query(db, "SELECT name, \"unique\", origin FROM pragma_index_list(" + lit + ")")) {
    // The key was already added above.
    if (row[2] == "pk") continue;
    TargetIndex index{false, row[1] == "1", {}, ""};
    for (const auto& col : sqlite_query(db, "SELECT coalesce(name, '') FROM pragma_index_info(" +
                                                pg_literal(row[0]) + ") ORDER BY seqno"))
      index.columns.push_back(col[0]);
    // An index SQLite made itself for a constraint has a NULL sql, which arrives here as an empty
    // definition.
    for (const auto& sql :
         sqlite_query(db, "SELECT sql FROM sqlite_master WHERE name = " + pg_literal(row[0])))
      index.definition = lower(sql[0]);
    out.indexes.push_back(std::move(index));
  }
  if (out.columns.size() != families.size()) return out;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT * FROM " + pg_name(table);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> values;
    for (size_t i = 0; i < families.size(); ++i)
      values.push_back(sqlite_value(st, static_cast<int>(i), families[i]));
    out.rows.push_back(std::move(values));
  }
  sqlite3_finalize(st);
  std::sort(out.rows.begin(), out.rows.end());
  return out;
}

// Parses the file byte by byte, with `field` and `quoted` describing the field being read. The
// quoted flag is kept with each value because it alone tells an empty text, written "", from NULL,
// written as nothing. No indexes are filled in, so a comparison of keys has to be turned off.
TargetTable read_csv_table(const std::string& path, const std::vector<Family>& families) {
  TargetTable out;
  const std::string text = read_file_bytes(path);
  std::vector<std::vector<std::pair<std::string, bool>>> lines;  // value, quoted
  std::vector<std::pair<std::string, bool>> fields;
  std::string field;
  bool quoted = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // A quote opens a quoted field only at the field's start. The inner loop takes commas and line
    // breaks as text and a doubled quote as one, so "a""b" gives a"b.
    if (c == '"' && field.empty() && !quoted) {
      quoted = true;
      ++i;
      for (;;) {
        if (i >= text.size()) {
          ADD_FAILURE() << path << ": a quoted field does not end";
          return out;
        }
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      continue;
    }
    // Outside quotes only CR LF ends a record; a CR or LF alone is ordinary text.
    if (c == ',' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      fields.emplace_back(field, quoted);
      field.clear();
      quoted = false;
      if (c == ',') {
        ++i;
      } else {
        lines.push_back(std::move(fields));
        fields.clear();
        i += 2;
      }
      continue;
    }
    EXPECT_FALSE(quoted) << path << ": text after a closing quote";
    field += c;
    ++i;
  }
  EXPECT_TRUE(field.empty() && fields.empty()) << path << ": the last line has no CR LF";
  if (lines.empty()) {
    ADD_FAILURE() << path << ": no header line";
    return out;
  }
  for (const auto& [name, q] : lines[0]) out.columns.push_back(name);
  for (size_t n = 1; n < lines.size(); ++n) {
    EXPECT_EQ(lines[n].size(), families.size()) << path << " line " << n + 1;
    // A record of the wrong width is left out, so the row count will differ as well.
    if (lines[n].size() != families.size()) continue;
    std::vector<std::string> values;
    for (size_t f = 0; f < families.size(); ++f) {
      const auto& [value, q] = lines[n][f];
      values.push_back(value.empty() && !q ? kNullValue
                                           : canonical_from_text(families[f], value, false));
    }
    out.rows.push_back(std::move(values));
  }
  std::sort(out.rows.begin(), out.rows.end());
  return out;
}

void expect_same_table(const EngineTable& engine, const TargetTable& target,
                       const std::string& what, bool keys) {
  ASSERT_EQ(target.columns.size(), engine.families.size()) << what;
  EXPECT_EQ(target.rows.size(), engine.rows.size()) << what << ": row count";
  // The shorter side sets the limit, as the counts may differ. One missing row shifts all that
  // follow it, so only the first difference is reported.
  for (size_t r = 0; r < std::min(target.rows.size(), engine.rows.size()); ++r)
    for (size_t c = 0; c < engine.families.size(); ++c)
      if (target.rows[r][c] != engine.rows[r][c]) {
        ADD_FAILURE() << what << ": sorted row " << r + 1 << ", column " << target.columns[c]
                      << ": loaded " << excerpt(target.rows[r][c]) << ", the engine reads "
                      << excerpt(engine.rows[r][c]);
        return;
      }
  if (!keys) return;

  // Finds an index on exactly these columns in this order. The cast gives nullptr the same type as
  // &i, which the lambda's deduced return type needs.
  auto find = [&](const std::vector<std::string>& columns, bool need_primary) {
    for (const TargetIndex& i : target.indexes)
      if (i.columns == columns && (i.primary || !need_primary)) return &i;
    return static_cast<const TargetIndex*>(nullptr);
  };
  if (engine.key_fields > 0) {
    std::vector<std::string> key(target.columns.begin(),
                                 target.columns.begin() + engine.key_fields);
    // The key is the first key_fields columns. When null_key is set, a unique index that is not
    // primary will do, since a primary key admits no NULL.
    const TargetIndex* k = find(key, !engine.null_key);
    EXPECT_TRUE(k && k->unique) << what << ": no primary key on the key fields";
  }
  for (const IndexSpec& spec : engine.indexes) {
    std::string filter = lower(spec.filter);
    std::erase(filter, ' ');
    // Filters are compared in lower case without spaces, and an index with any filter but
    // .NOT.DELETED() is passed over.
    if (!filter.empty() && filter != ".not.deleted()") continue;
    std::vector<std::string> fields = spec.fields;
    std::string expr = lower(spec.expression);
    std::erase(expr, ' ');
    bool upper = false;
    // Takes UPPER() of one plain operand: "upper(name)" has 11 characters, so substr(6, 4) gives
    // "name". A "+" or a second "(" means a larger expression, which the schema lookup below then
    // passes over.
    if (expr.starts_with("upper(") && expr.back() == ')' &&
        expr.find_first_of("+(", 6) == std::string::npos) {
      upper = true;
      fields = {expr.substr(6, expr.size() - 7)};
    } else if (!expr.empty()) {
      if (!engine.schema.find(expr)) continue;  // only lists of one field are checked here
      fields = {expr};
    }
    std::vector<std::string> columns;
    for (const std::string& f : fields) {
      auto at = engine.schema.find(f);
      ASSERT_TRUE(at) << what << ": index " << spec.name;
      // Columns are matched by position, since the dump may rename them. An UPPER index is an
      // expression, for which the readers give an empty name, so its definition is searched for
      // "upper(" afterwards.
      columns.push_back(upper ? "" : target.columns[*at]);
    }
    const TargetIndex* found = find(columns, false);
    EXPECT_TRUE(found) << what << ": no index for " << spec.name;
    if (found && upper) {
      EXPECT_NE(found->definition.find("upper("), std::string::npos) << found->definition;
    }
  }
}

}  // namespace tessaly::testing
