#include "dump/plan.h"

#include <algorithm>
#include <cctype>

namespace tessaly::dump {
namespace {

// Column names PostgreSQL keeps for itself in every table.
constexpr const char* kSystemColumns[] = {"ctid", "xmin", "xmax", "cmin", "cmax", "tableoid"};

// A dBASE N or F field: integers in the smallest integer type that holds every text of the
// width, decimals as NUMERIC with the field's decimals. Writers short of room give up decimals
// for integer digits ("100.0000" in a field of 8 with 5 decimals), so every place of the width
// may hold an integer digit.
Column numeric_column(const Field& f) {
  Column c;
  if (f.decimals == 0 && f.size <= 9) {
    c.kind = ColumnKind::kInteger;
  } else if (f.decimals == 0 && f.size <= 18) {
    c.kind = ColumnKind::kBigInt;
  } else {
    c.kind = ColumnKind::kNumeric;
    c.scale = f.decimals;
    c.precision = std::max(f.size, 1) + f.decimals;
    c.digits = std::max(f.size - (f.decimals > 0 ? 1 : 0), 1);
  }
  return c;
}

Column column_for(const Field& f, Format format) {
  Column c;
  switch (f.type) {
    case FieldType::kChar:
    case FieldType::kVarChar:
      // A field holds at most its width in bytes, and no code page makes more characters
      // than bytes.
      c.kind = f.size > 0 ? ColumnKind::kVarChar : ColumnKind::kText;
      c.length = f.size;
      break;
    case FieldType::kNumeric:
      return numeric_column(f);
    case FieldType::kShort:
      c.kind = ColumnKind::kSmallInt;
      break;
    case FieldType::kLong:
    case FieldType::kAutoInc:
      c.kind = ColumnKind::kInteger;
      break;
    case FieldType::kDouble:
      c.kind = ColumnKind::kDouble;
      break;
    case FieldType::kCurrency:
      // Paradox keeps money as a binary double, FoxPro as a count of ten-thousandths.
      if (format == Format::kParadox) {
        c.kind = ColumnKind::kDouble;
      } else {
        c.kind = ColumnKind::kNumeric;
        c.precision = c.digits = 19;
        c.scale = 4;
      }
      break;
    case FieldType::kBcd:
      c.kind = ColumnKind::kNumeric;
      c.precision = c.digits = 32;
      c.scale = std::clamp(f.decimals, 0, 32);
      break;
    case FieldType::kDate:
      c.kind = ColumnKind::kDate;
      break;
    case FieldType::kTime:
      c.kind = ColumnKind::kTime;
      break;
    case FieldType::kTimestamp:
      c.kind = ColumnKind::kTimestamp;
      break;
    case FieldType::kLogical:
      c.kind = ColumnKind::kBoolean;
      break;
    case FieldType::kMemo:
    case FieldType::kFmtMemo:
      c.kind = ColumnKind::kText;
      break;
    case FieldType::kBlob:
    case FieldType::kOle:
    case FieldType::kGraphic:
    case FieldType::kBytes:
    case FieldType::kVarBinary:
      c.kind = ColumnKind::kBytes;
      break;
  }
  return c;
}

bool is_text_field(const Field& f) {
  return f.type == FieldType::kChar || f.type == FieldType::kVarChar;
}

std::string upper_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string without_blanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t') out += c;
  return out;
}

// A dBASE key expression that is a list of fields: "A", "A+B", "UPPER(A)", "UPPER(A+B)",
// "UPPER(A)+B", "A+DTOS(D)". A "+" joins character fields only (between numbers it adds them), and
// the parts of such a concatenation order the records as the list of the fields does. Returns
// false, with why in `reason`, for anything else.
bool parts_of_expression(const std::string& expression, const Schema& schema,
                         std::vector<KeyPart>* parts, std::string* reason) {
  // The terms between the "+" signs outside parentheses; inside UPPER( ) the same again.
  auto split_plus = [](const std::string& s) {
    std::vector<std::string> out(1);
    int depth = 0;
    for (char c : s) {
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == '+' && depth == 0)
        out.emplace_back();
      else
        out.back() += c;
    }
    return out;
  };
  struct Term {
    std::string name;
    bool upper = false;
    bool date = false;  // DTOS(date): the date as YYYYMMDD text, which orders as the date does
  };
  std::vector<Term> terms;
  for (const std::string& term : split_plus(without_blanks(expression))) {
    const std::string t = upper_ascii(term);
    if (t.starts_with("DTOS(") && t.back() == ')') {
      terms.push_back({term.substr(5, term.size() - 6), false, true});
    } else if (t.starts_with("UPPER(") && t.back() == ')') {
      for (const std::string& inner : split_plus(term.substr(6, term.size() - 7)))
        terms.push_back({inner, true, false});
    } else {
      terms.push_back({term, false, false});
    }
  }
  for (const Term& term : terms) {
    const bool plain =
        !term.name.empty() && std::all_of(term.name.begin(), term.name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        });
    auto i = plain ? schema.find(term.name) : std::nullopt;
    if (!i || (term.date && schema[*i].type != FieldType::kDate)) {
      *reason = "its key expression " + expression + " is not a list of fields";
      return false;
    }
    if (!term.date && (term.upper || terms.size() > 1) && !is_text_field(schema[*i])) {
      *reason = "its key expression " + expression + " computes with non-character fields";
      return false;
    }
    parts->push_back({static_cast<int>(*i), term.upper});
  }
  return true;
}

}  // namespace

TablePlan plan_table(Table& table, const std::string& stem, NameSet& relations) {
  const Format format = format_of(table.path()).value_or(Format::kDbase);
  const Schema& schema = table.schema();
  TablePlan plan;
  plan.name = relations.take(identifier(stem, "table"));

  NameSet columns;
  for (const char* system : kSystemColumns) columns.reserve(system);
  for (size_t i = 0; i < schema.size(); ++i) {
    Column c = column_for(schema[i], format);
    c.name = columns.take(identifier(schema[i].name, "column_" + std::to_string(i + 1)));
    plan.columns.push_back(std::move(c));
  }

  for (int i = 0; i < table.key_fields() && i < static_cast<int>(schema.size()); ++i)
    plan.key.push_back(i);
  if (!plan.key.empty()) plan.key_name = relations.take(plan.name + "_pkey");

  for (const IndexSpec& spec : table.indexes()) {
    IndexPlan index;
    std::string reason;
    // The dump leaves deleted records out anyway.
    if (!spec.filter.empty() && upper_ascii(without_blanks(spec.filter)) != ".NOT.DELETED()") {
      reason = "it holds only the records meeting " + spec.filter;
    } else if (!spec.expression.empty()) {
      parts_of_expression(spec.expression, schema, &index.parts, &reason);
    } else {
      for (const std::string& field : spec.fields) {
        auto i = schema.find(field);
        if (!i) {
          reason = "its field " + field + " is not in the table";
          break;
        }
        index.parts.push_back({static_cast<int>(*i), false});
      }
      if (index.parts.empty() && reason.empty()) reason = "it has no key fields";
    }
    if (!reason.empty()) {
      plan.notes.push_back("index " + spec.name + " is left out: " + reason);
      continue;
    }
    // A dBASE UNIQUE tag keeps the first record of each key and lets the others be, and even a
    // candidate's files may hold a key twice; only a Paradox unique index refuses them surely,
    // as a unique index in the target does.
    index.unique = spec.unique && format == Format::kParadox;
    if (spec.unique && !index.unique)
      plan.notes.push_back("index " + spec.name +
                           " is UNIQUE in dBASE's sense (it does not refuse a key twice): a plain "
                           "index here");
    index.descending = spec.descending;
    index.name = relations.take(plan.name + "_" + identifier(spec.name, "index"));
    plan.indexes.push_back(std::move(index));
  }
  return plan;
}

std::string type_name(const Column& c, Target target, bool lone_key) {
  if (target == Target::kSqlite) {
    switch (c.kind) {
      case ColumnKind::kBoolean:
      case ColumnKind::kSmallInt:
      case ColumnKind::kInteger:
      case ColumnKind::kBigInt:
        return lone_key ? "INT" : "INTEGER";
      case ColumnKind::kNumeric:
        // SQLite makes numbers of them, keeping 15 digits: longer ones stay exact as text.
        return c.digits <= 15 ? "NUMERIC" : "TEXT";
      case ColumnKind::kDouble:
        return "REAL";
      case ColumnKind::kBytes:
        return "BLOB";
      default:
        return "TEXT";
    }
  }
  switch (c.kind) {
    case ColumnKind::kBoolean:
      return "BOOLEAN";
    case ColumnKind::kSmallInt:
      return "SMALLINT";
    case ColumnKind::kInteger:
      return "INTEGER";
    case ColumnKind::kBigInt:
      return "BIGINT";
    case ColumnKind::kNumeric:
      return "NUMERIC(" + std::to_string(c.precision) + "," + std::to_string(c.scale) + ")";
    case ColumnKind::kDouble:
      return "DOUBLE PRECISION";
    case ColumnKind::kDate:
      return "DATE";
    case ColumnKind::kTime:
      return "TIME";
    case ColumnKind::kTimestamp:
      return "TIMESTAMP";
    case ColumnKind::kVarChar:
      return "VARCHAR(" + std::to_string(c.length) + ")";
    case ColumnKind::kText:
      return "TEXT";
    case ColumnKind::kBytes:
      return "BYTEA";
  }
  return "TEXT";
}

}  // namespace tessaly::dump
