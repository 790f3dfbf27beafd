/*
 * Turns a parsed statement into executable form by resolving names against the open tables, typing
 * each expression node and building the row streams of its selections. A query level becomes a
 * Scope linked to its enclosing one, and a column node records how many levels outwards its row
 * lies, its frame slot and its field. core_once opens the tables, compiles the expressions and
 * calls the planner last, because compiling is what fills in the needed columns, the table masks
 * and the correlation flags. Grouped levels go through an AggCtx that redirects keys and
 * aggregates to a group row. UPDATE and DELETE use the same compiler: use_table first, then
 * expression, then table_needed.
 */
#include "sql/binder/binder.h"

#include <cstdint>
#include <deque>

#include "sql/planner/planner.h"
#include "tessaly/error.h"

namespace tessaly::sql {
namespace {

std::string ascii_upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char holding a byte above 127 may have.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
bool ieq(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ascii_upper(a) == ascii_upper(b);
}
// The text begins with a space so that it can be appended directly to a message.
std::string at(Pos p) {
  return " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}
// Compares in upper case only, which is how the parser delivers function names.
bool is_aggregate(const std::string& name) {
  return name == "COUNT" || name == "SUM" || name == "AVG" || name == "MIN" || name == "MAX" ||
         name == "TOTAL";
}

// Searches through args but not through e.select, so an aggregate inside a subquery does not
// count. Unlike has_own_aggregate it takes no scope and ignores which query level the aggregate
// belongs to.
bool contains_aggregate(const Expr& e) {
  if (e.kind == ExprKind::kFunction && is_aggregate(e.name)) return true;
  for (const auto& a : e.args)
    if (a && contains_aggregate(*a)) return true;
  return false;
}

// Flattens nested ANDs in written order: a AND (b AND c) gives a, b, c. An OR is kept whole as one
// part, since its sides cannot be applied separately.
void split_and(const Expr* e, std::vector<const Expr*>& out) {
  if (e->kind == ExprKind::kBinary && e->op == Op::kAnd) {
    split_and(e->args[0].get(), out);
    split_and(e->args[1].get(), out);
  } else {
    out.push_back(e);
  }
}

bool temporal(Value::Kind k) {
  return k == Value::Kind::kDate || k == Value::Kind::kTime || k == Value::Kind::kTimestamp;
}

// One FROM table of a query level.
struct SourceInfo {
  // Equals the position in Scope::sources; column() indexes the deque with it, and it is also the
  // bit number in the table masks.
  int slot = 0;
  Table* table = nullptr;
  std::string alias;    // correlation name, may be empty
  std::string written;  // the table as written
  std::string stem;     // file name without folder and extension
  // One flag per field of the table, set by column() when an expression reads that field.
  std::vector<bool> needed;
};

// How a grouped level's post-grouping expressions reach keys and aggregates.
struct AggCtx {
  int slot = 0;  // frame slot of the group row: keys, then aggregate values
  std::vector<std::string> key_prints;
  // Holds one entry per GROUP BY item, in order, with (-1, -1) for items that are not plain
  // columns of this level. The position in this list is the field number in the group row, so no
  // item may be skipped.
  std::vector<std::pair<int, int>> key_cols;  // (slot, field) of keys that are plain columns
  // Set when at least one key is not a plain column of this level; compile() then compares
  // fingerprints as well, work it avoids for simple grouping.
  bool expression_keys = false;
  std::vector<AggSpec>* aggs = nullptr;
  std::vector<std::string> agg_prints;
  // True while expressions are compiled against the group row. aggregate() turns it off for its
  // argument, which is computed from the ungrouped rows.
  bool active = false;
};

// One query level's names.
struct Scope {
  int id = 0;
  bool regrouped = false;  // compiled again as a grouped level for an outer aggregate
  Scope* parent = nullptr;
  // A deque because add_from hands out pointers to the needed flags of its elements while more
  // tables are still being added; push_back on a deque leaves references to existing elements
  // valid, which a vector would not.
  std::deque<SourceInfo> sources;
  // Bit n is set once a column of slot n has been compiled. conjuncts() clears it before each
  // condition to learn which tables that condition reads.
  uint64_t used = 0;
  // Set when something compiled at this level, or in a subquery below it, refers to a level
  // further out.
  bool correlated = false;
  AggCtx* agg = nullptr;
};

// Thrown when an aggregate inside a subquery belongs to an enclosing level that was compiled
// as ungrouped: that level starts over as a grouped one.
struct Regroup {
  // The Scope::id of the level to start over; core() compares it with its own id and passes other
  // values on.
  int scope_id;
};

// Where a column name led: the query level, its frame slot and field.
struct Resolved {
  Scope* scope = nullptr;
  // Levels outwards from where the name is used: 0 is the current query, 1 the one around it.
  int depth = 0;
  int slot = 0;
  int field = 0;
  const Field* f = nullptr;
  Collation coll = Collation::kCodePoint;  // the table's text order
};

// The static type of a resolved column, with its table's text order.
TypeInfo type_of_column(const Resolved& r) {
  TypeInfo t = type_of_field(*r.f);
  if (t.kind == Value::Kind::kText) t.coll = r.coll;
  return t;
}

// The text order shared by the text-typed nodes among `kids` (code point when none is text).
Collation kids_collation(const std::vector<NodePtr>& kids, size_t from = 0) {
  Collation c = Collation::kCodePoint;
  bool first = true;
  for (size_t i = from; i < kids.size(); ++i) {
    if (kids[i]->type.kind != Value::Kind::kText) continue;
    // The first text node sets the order outright instead of being combined with the code point
    // start value, which would otherwise take part as if it were an operand.
    c = first ? kids[i]->type.coll : common_collation(c, kids[i]->type.coll);
    first = false;
  }
  return c;
}

NodePtr make_node(Code c, Pos p) {
  auto n = std::make_unique<Node>();
  n->code = c;
  n->pos = p;
  return n;
}

NodePtr const_node(Value v, Pos p) {
  auto n = make_node(Code::kConst, p);
  n->type = type_of_kind(v.kind());
  // The scale has to be read before the value is moved into the node below.
  if (v.kind() == Value::Kind::kDecimal) n->type.decimals = v.as_decimal().scale;
  n->constant = std::move(v);
  return n;
}

NodePtr column_node(int depth, int slot, int field, TypeInfo t, Pos p) {
  auto n = make_node(Code::kColumn, p);
  n->depth = depth;
  n->src = slot;
  n->field = field;
  n->type = t;
  return n;
}

// Text constants meet dates, times and timestamps as those kinds.
void coerce_const(NodePtr& n, const TypeInfo& other) {
  // An integer meets a decimal column at the column's scale, so values compare digit for digit.
  if (n->code == Code::kConst && n->constant.kind() == Value::Kind::kInt &&
      other.kind == Value::Kind::kDecimal && other.decimals >= 0 && other.decimals <= 18) {
    // Against a column with 2 decimals the constant 5 becomes 5.00. A negative decimals value
    // means the scale is not known, and the constant then stays an integer.
    n = const_node(Value::decimal(Decimal::from_int(n->constant.as_int()).rescaled(other.decimals)),
                   n->pos);
    return;
  }
  // A double represents each integer up to 2^53 in magnitude exactly. Larger constants stay
  // integers, because converting them could round to a neighbouring value and change the result of
  // a comparison.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (n->code == Code::kConst && n->constant.kind() == Value::Kind::kInt &&
      other.kind == Value::Kind::kDouble && n->constant.as_int() <= kExact &&
      n->constant.as_int() >= -kExact) {
    n = const_node(Value::real(static_cast<double>(n->constant.as_int())), n->pos);
    return;
  }
  // Converting here means a malformed date text is reported while binding, with its position, and
  // the conversion is not repeated per row. Text that is not a constant is left as it is.
  if (n->code == Code::kConst && n->constant.kind() == Value::Kind::kText && temporal(other.kind)) {
    Value v = cast_value(n->constant, other, at(n->pos));
    n = const_node(std::move(v), n->pos);
  }
}

}  // namespace

// Leaves the collation at its default, since a Field does not carry one; type_of_column adds the
// table's text order.
TypeInfo type_of_field(const Field& f) {
  TypeInfo t;
  t.kind = value_kind_of(f.type);
  t.field = f.type;
  t.size = f.size;
  t.decimals = f.decimals;
  return t;
}

// Maps the type names accepted in a cast to a kind, with size and decimals where they matter.
// Names are compared in upper case, as TypeName holds them, and an unknown name is an error at its
// position.
TypeInfo cast_target(const TypeName& t) {
  const std::string& n = t.name;
  TypeInfo r;
  if (n == "INTEGER" || n == "INT" || n == "SMALLINT" || n == "BIGINT" || n == "AUTOINC" ||
      n == "SIGNED" || n == "LONG") {
    r = type_of_kind(Value::Kind::kInt);
  } else if (n == "FLOAT" || n == "REAL" || n == "DOUBLE" || n == "NUMBER") {
    r = type_of_kind(Value::Kind::kDouble);
  } else if (n == "NUMERIC" || n == "DECIMAL" || n == "MONEY" || n == "BCD") {
    r = type_of_kind(Value::Kind::kDecimal);
    r.size = t.size;
    // MONEY has 2 decimals whatever is written. Otherwise NUMERIC(10,2) gives 2, NUMERIC(10) gives
    // 0, and NUMERIC without arguments gives -1, meaning no fixed scale.
    r.decimals = n == "MONEY" ? 2 : t.scale >= 0 ? t.scale : t.size >= 0 ? 0 : -1;
  } else if (n == "CHAR" || n == "VARCHAR" || n == "CHARACTER" || n == "TEXT") {
    r = type_of_kind(Value::Kind::kText);
    r.size = t.size > 0 ? t.size : 0;
  } else if (n == "DATE") {
    r = type_of_kind(Value::Kind::kDate);
  } else if (n == "TIME") {
    r = type_of_kind(Value::Kind::kTime);
  } else if (n == "TIMESTAMP") {
    r = type_of_kind(Value::Kind::kTimestamp);
  } else if (n == "BOOLEAN" || n == "LOGICAL") {
    r = type_of_kind(Value::Kind::kBool);
  } else if (n == "BYTES" || n == "BLOB" || n == "VARBINARY") {
    r = type_of_kind(Value::Kind::kBytes);
  } else {
    throw Error(ErrorCode::kInvalid, "unknown type " + n + at(t.pos));
  }
  return r;
}

// Name resolution and compilation over a stack of scopes (one per query level).
struct Binder::Impl {
  explicit Impl(Catalog& c) : cat(c) {}

  Catalog& cat;
  std::unique_ptr<Scope> dml;
  int scopes = 0;  // scope ids handed out

  // ---- names
  static bool matches(const SourceInfo& s, const std::string& q) {
    // core_once writes such qualifiers when it expands *: the text after \x01 is the slot number.
    // A table listed twice without aliases thus still expands to the columns of each copy, where
    // its name would match both.
    if (!q.empty() && q[0] == '\x01') return std::stoi(q.substr(1)) == s.slot;
    // An alias replaces the table name: after FROM orders o, the qualifier o matches and orders
    // does not.
    if (!s.alias.empty()) return ieq(s.alias, q);
    return ieq(s.stem, q) || ieq(s.written, q);
  }

  // Searches from the innermost level outwards and stops at the first level that has the column,
  // so an inner column hides an outer one of the same name. Two matches within one level are
  // ambiguous and raise an error; matches at different levels are not.
  Resolved resolve(const Expr& e, Scope* sc) {
    int depth = 0;
    for (Scope* s = sc; s; s = s->parent, ++depth) {
      Resolved r;
      bool qualifier_found = false;
      for (SourceInfo& src : s->sources) {
        if (!e.qualifier.empty() && !matches(src, e.qualifier)) continue;
        qualifier_found = !e.qualifier.empty();
        auto fi = src.table->schema().find(e.name);
        if (!fi) continue;
        if (r.scope)
          throw Error(ErrorCode::kInvalid,
                      "column " + e.name + at(e.pos) + " is ambiguous: more than one table has it");
        r.scope = s;
        r.depth = depth;
        r.slot = src.slot;
        r.field = static_cast<int>(*fi);
        r.f = &src.table->schema()[*fi];
        r.coll = src.table->schema().collation;
      }
      if (r.scope) return r;
      // The qualifier named a table of this level that lacks the column. The search ends here
      // instead of trying an outer table with the same name, which would hide a misspelt column.
      if (qualifier_found)
        throw Error(ErrorCode::kNotFound,
                    "column " + e.qualifier + "." + e.name + at(e.pos) + " does not exist");
    }
    if (!e.qualifier.empty())
      throw Error(ErrorCode::kNotFound, "table or correlation name " + e.qualifier + at(e.pos) +
                                            " is not in the FROM list");
    throw Error(ErrorCode::kNotFound, "column " + e.name + at(e.pos) + " does not exist");
  }

  // Compiles a column reference. At a grouped level it must be one of the keys and becomes a field
  // of the group row; otherwise it reads the table's row and records that the field is needed.
  NodePtr column(const Expr& e, Scope* sc) {
    Resolved r = resolve(e, sc);
    Scope* s = r.scope;
    // Each level passed on the way out depends on the outer row, not just the innermost one. The
    // owning level itself is not marked.
    for (Scope* t = sc; t != s; t = t->parent) t->correlated = true;
    if (s->agg && s->agg->active) {
      const auto& keys = s->agg->key_cols;
      for (size_t k = 0; k < keys.size(); ++k)
        if (keys[k].first == r.slot && keys[k].second == r.field)
          return column_node(r.depth, s->agg->slot, static_cast<int>(k), type_of_column(r), e.pos);
      throw Error(ErrorCode::kInvalid,
                  "column " + e.name + at(e.pos) + " must be in GROUP BY or inside an aggregate");
    }
    SourceInfo& src = s->sources[r.slot];
    src.needed[r.field] = true;
    // The bit goes to the level that owns the column. A subquery inside a WHERE condition
    // therefore adds the outer tables it reads to the mask of that outer condition.
    s->used |= uint64_t{1} << r.slot;
    NodePtr n = column_node(r.depth, r.slot, r.field, type_of_column(r), e.pos);
    n->name = (src.alias.empty() ? src.stem : src.alias) + "." + r.f->name;
    return n;
  }

  // Text that is equal for expressions that compute the same thing (columns resolved).
  std::string fingerprint(const Expr& e, Scope* sc) {
    std::string s = std::to_string(static_cast<int>(e.kind)) + ":" +
                    std::to_string(static_cast<int>(e.op)) + ":" + e.name + ":";
    switch (e.kind) {
      case ExprKind::kLiteral:
        // The kind is part of the text so that the number 1 and the text '1' do not count as the
        // same expression.
        s += std::to_string(static_cast<int>(e.value.kind())) + e.value.to_string();
        break;
      case ExprKind::kColumn: {
        Resolved r = resolve(e, sc);
        s += std::to_string(r.depth) + "." + std::to_string(r.slot) + "." + std::to_string(r.field);
        break;
      }
      case ExprKind::kCast:
        s += e.type.name + std::to_string(e.type.size) + "," + std::to_string(e.type.scale);
        break;
      default:
        break;
    }
    // A subquery is identified by its address in the tree, so two separately written subqueries
    // differ even when their text is the same.
    if (e.select) s += "#" + std::to_string(reinterpret_cast<uintptr_t>(e.select.get()));
    s += e.negated ? "n" : "";
    s += e.distinct ? "d" : "";
    s += e.star ? "*" : "";
    s += e.all ? "a" : "";
    s += "(";
    for (const auto& a : e.args) s += (a ? fingerprint(*a, sc) : std::string("-")) + ",";
    return s + ")";
  }

  // ---- expressions
  NodePtr compile(const Expr& e, Scope* sc) {
    // Whole expressions are compared before their parts are compiled: with GROUP BY a + 1, a
    // selected a + 1 is found here, whereas going on to its operand a would fail because a alone
    // is not a key. Literals are skipped, as they have the same value in each row anyway.
    if (sc->agg && sc->agg->active && sc->agg->expression_keys && e.kind != ExprKind::kLiteral) {
      std::string fp = fingerprint(e, sc);
      const auto& kp = sc->agg->key_prints;
      for (size_t k = 0; k < kp.size(); ++k) {
        if (kp[k] == fp) {
          // The type is left empty; for a select item that is such a key, core_once copies it from
          // the compiled key.
          NodePtr n = column_node(0, sc->agg->slot, static_cast<int>(k), TypeInfo{}, e.pos);
          return n;
        }
      }
    }
    switch (e.kind) {
      case ExprKind::kLiteral:
        return const_node(e.value, e.pos);
      case ExprKind::kColumn:
        return column(e, sc);
      case ExprKind::kUnary:
        return unary(e, sc);
      case ExprKind::kBinary:
        return binary(e, sc);
      case ExprKind::kFunction:
        return function(e, sc);
      case ExprKind::kCase: {
        auto n = make_node(Code::kCase, e.pos);
        n->has_operand = e.has_operand;
        n->has_else = e.has_else;
        for (const auto& a : e.args) n->kids.push_back(compile(*a, sc));
        // Finds the first THEN result. With an operand the children are x, when, then, ..., so
        // results sit at 2, 4, ...; without one they sit at 1, 3, .... The first result whose type
        // is not null decides the type, and ELSE is asked last.
        size_t first = e.has_operand ? 2 : 1;
        for (size_t i = first; i < n->kids.size(); i += 2)
          if (n->type.kind == Value::Kind::kNull) n->type = n->kids[i]->type;
        if (e.has_else && n->type.kind == Value::Kind::kNull) n->type = n->kids.back()->type;
        if (n->type.kind == Value::Kind::kText) n->type.coll = kids_collation(n->kids, first - 1);
        return n;
      }
      case ExprKind::kCast: {
        auto n = make_node(Code::kCast, e.pos);
        n->type = cast_target(e.type);
        n->kids.push_back(compile(*e.args[0], sc));
        // A constant is converted once, here, so a failing cast of a constant is reported while
        // binding. The folded node can also be adapted further by coerce_const.
        if (n->kids[0]->code == Code::kConst)
          return const_node(cast_value(n->kids[0]->constant, n->type, at(e.pos)), e.pos);
        return n;
      }
      case ExprKind::kBetween: {
        auto n = make_node(Code::kBetween, e.pos);
        n->negated = e.negated;
        for (const auto& a : e.args) n->kids.push_back(compile(*a, sc));
        // Both bounds are adapted to the type of the tested value, never the other way round.
        coerce_const(n->kids[1], n->kids[0]->type);
        coerce_const(n->kids[2], n->kids[0]->type);
        n->coll = kids_collation(n->kids);
        n->type = type_of_kind(Value::Kind::kBool);
        return n;
      }
      case ExprKind::kInList: {
        auto n = make_node(Code::kInList, e.pos);
        n->negated = e.negated;
        for (const auto& a : e.args) n->kids.push_back(compile(*a, sc));
        for (size_t i = 1; i < n->kids.size(); ++i) coerce_const(n->kids[i], n->kids[0]->type);
        n->type = type_of_kind(Value::Kind::kBool);
        return n;
      }
      case ExprKind::kLike: {
        auto n = make_node(Code::kLike, e.pos);
        n->negated = e.negated;
        for (const auto& a : e.args) n->kids.push_back(compile(*a, sc));
        n->type = type_of_kind(Value::Kind::kBool);
        return n;
      }
      case ExprKind::kIsNull: {
        auto n = make_node(Code::kIsNull, e.pos);
        n->negated = e.negated;
        n->kids.push_back(compile(*e.args[0], sc));
        n->type = type_of_kind(Value::Kind::kBool);
        return n;
      }
      case ExprKind::kInSelect:
      case ExprKind::kExists:
      case ExprKind::kScalar:
      case ExprKind::kQuantified:
        return subquery(e, sc);
      case ExprKind::kCurrent: {
        // The time becomes a constant in the compiled node, so the rows of the statement all see
        // the same value. It counts milliseconds: 90,000,000 is day 1 for CURRENT_DATE and
        // 3,600,000, one hour past midnight, for CURRENT_TIME.
        const int64_t now = cat.statement_time();
        if (e.name == "CURRENT_DATE")
          return const_node(Value::date(static_cast<int32_t>(now / cal::kMsPerDay)), e.pos);
        if (e.name == "CURRENT_TIME")
          return const_node(Value::time(static_cast<int32_t>(now % cal::kMsPerDay)), e.pos);
        return const_node(Value::timestamp(now), e.pos);
      }
      case ExprKind::kExtract:
      case ExprKind::kSubstring:
      case ExprKind::kTrim: {
        auto n = make_node(Code::kCall, e.pos);
        const char* fname = e.kind == ExprKind::kExtract     ? "EXTRACT"
                            : e.kind == ExprKind::kSubstring ? "SUBSTRING"
                                                             : "TRIM";
        // The result is used without a check, so the function table has to contain EXTRACT,
        // SUBSTRING and TRIM.
        n->fn = find_function(fname)->fn;
        // For EXTRACT and TRIM the node's name carries the part or the side to work on, such as
        // YEAR or LEADING, rather than the function's own name.
        n->name = e.name.empty() ? fname : e.name;
        for (const auto& a : e.args) n->kids.push_back(compile(*a, sc));
        if (e.kind == ExprKind::kExtract) {
          static const char* parts[] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
          bool ok = false;
          for (const char* p : parts) ok |= e.name == p;
          if (!ok) throw Error(ErrorCode::kSyntax, "EXTRACT cannot take " + e.name + at(e.pos));
          n->type = type_of_kind(Value::Kind::kInt);
        } else {
          n->type = type_of_kind(Value::Kind::kText);
          n->type.coll = kids_collation(n->kids);
        }
        return n;
      }
    }
    throw Error(ErrorCode::kUnsupported, "expression" + at(e.pos) + " is not supported");
  }

  NodePtr unary(const Expr& e, Scope* sc) {
    NodePtr k = compile(*e.args[0], sc);
    if (e.op == Op::kPlus) return k;
    auto n = make_node(e.op == Op::kNeg ? Code::kNeg : Code::kNot, e.pos);
    n->type = e.op == Op::kNeg ? k->type : type_of_kind(Value::Kind::kBool);
    n->kids.push_back(std::move(k));
    // A negated constant is folded at once, so that -5 is a constant node like 5 and coerce_const
    // can bring it to the scale of a decimal column. The empty frame is enough because no column
    // is read.
    if (e.op == Op::kNeg && n->kids[0]->code == Code::kConst) {
      Value v = eval(*n, Frame{});
      return const_node(std::move(v), e.pos);
    }
    return n;
  }

  // Compiles both sides first, because the result type, the collation and the adapting of
  // constants depend on the two types together.
  NodePtr binary(const Expr& e, Scope* sc) {
    NodePtr a = compile(*e.args[0], sc);
    NodePtr b = compile(*e.args[1], sc);
    Code code;
    switch (e.op) {
      case Op::kAnd:
        code = Code::kAnd;
        break;
      case Op::kOr:
        code = Code::kOr;
        break;
      case Op::kConcat:
        code = Code::kConcat;
        break;
      case Op::kAdd:
      case Op::kSub:
      case Op::kMul:
      case Op::kDiv:
      case Op::kMod:
        code = Code::kArith;
        break;
      default:
        code = Code::kCompare;
        // Either side may be the constant, so both directions are tried: price > 5 and 5 < price
        // end up the same. A side that is not a constant passes through unchanged.
        coerce_const(a, b->type);
        coerce_const(b, a->type);
        break;
    }
    auto n = make_node(code, e.pos);
    n->op = e.op;
    if (code == Code::kArith) {
      Value::Kind ka = a->type.kind, kb = b->type.kind;
      using K = Value::Kind;
      // The order of these tests is the ranking of the kinds: a null side takes the other's type,
      // then double wins over decimal and decimal over the rest. Date minus date gives an integer,
      // while a date with an integer stays a date.
      if (ka == K::kNull)
        n->type = b->type;
      else if (kb == K::kNull)
        n->type = a->type;
      else if (ka == K::kDouble || kb == K::kDouble)
        n->type = type_of_kind(K::kDouble);
      else if (ka == K::kDecimal || kb == K::kDecimal) {
        // The result keeps the larger scale: 2 and 4 decimals give 4.
        n->type = type_of_kind(K::kDecimal);
        n->type.decimals = std::max(a->type.decimals, b->type.decimals);
      } else if (ka == K::kDate && kb == K::kDate)
        n->type = type_of_kind(K::kInt);
      else if (ka == K::kDate || kb == K::kDate)
        n->type = type_of_kind(K::kDate);
      else
        n->type = type_of_kind(K::kInt);
      // The type may have been copied from a column operand, whose declared size says nothing
      // about the size of the result.
      n->type.size = 0;
    } else if (code == Code::kConcat) {
      n->type = type_of_kind(Value::Kind::kText);
      n->type.coll = common_collation(a->type.coll, b->type.coll);
    } else {
      n->type = type_of_kind(Value::Kind::kBool);
      // Equal texts are the same text under every collation, so = and <> keep the plain
      // (quicker) comparison.
      if (code == Code::kCompare && n->op != Op::kEq && n->op != Op::kNe)
        n->coll = common_collation(a->type.coll, b->type.coll);
    }
    n->kids.push_back(std::move(a));
    n->kids.push_back(std::move(b));
    return n;
  }

  // Compiles a call after checking it against the argument limits in the function table. DISTINCT
  // and * are accepted for aggregates only, which leave on the first line.
  NodePtr function(const Expr& e, Scope* sc) {
    if (is_aggregate(e.name)) return aggregate(e, sc);
    const FunctionInfo* fi = find_function(e.name);
    // EXTRACT needs a part name, which a plain call cannot supply, so it is reachable only through
    // its own syntax in compile().
    if (!fi || e.name == "EXTRACT")
      throw Error(ErrorCode::kNotFound, "function " + e.name + at(e.pos) + " does not exist");
    int argc = static_cast<int>(e.args.size());
    if (e.star || e.distinct || argc < fi->min_args || argc > fi->max_args)
      throw Error(ErrorCode::kSyntax, "wrong arguments for " + e.name + at(e.pos));
    auto n = make_node(Code::kCall, e.pos);
    n->fn = fi->fn;
    n->name = e.name;
    for (const auto& a : e.args) n->kids.push_back(compile(*a, sc));
    if (e.name == "ABS" || e.name == "NULLIF") {
      n->type = n->kids[0]->type;
    } else if (e.name == "COALESCE") {
      for (const auto& k : n->kids)
        if (n->type.kind == Value::Kind::kNull) n->type = k->type;
    } else if (e.name == "CHAR_LENGTH" || e.name == "CHARACTER_LENGTH") {
      n->type = type_of_kind(Value::Kind::kInt);
    } else {
      // Functions not named above are typed as text. A new one with another result kind needs its
      // own branch, or comparisons and result columns will treat it as text.
      n->type = type_of_kind(Value::Kind::kText);
      n->type.coll = kids_collation(n->kids);
    }
    return n;
  }

  // How many levels outwards the query that an aggregate belongs to lies: the innermost level
  // its argument's columns come from (standard SQL), so SUM(outer.x) in a subquery aggregates
  // the outer rows. 0 for arguments without columns and for names that do not resolve (the
  // compile then says why).
  int aggregate_depth(const Expr& e, Scope* sc) {
    int depth = -1;
    std::vector<const Expr*> todo;
    for (const auto& a : e.args)
      if (a) todo.push_back(a.get());
    while (!todo.empty()) {
      const Expr* x = todo.back();
      todo.pop_back();
      if (x->kind == ExprKind::kColumn) {
        try {
          int d = resolve(*x, sc).depth;
          // The smallest depth wins: in SUM(o.x + i.y), with o one level out and i local, the
          // depths 1 and 0 give 0, so the sum belongs to the subquery.
          depth = depth < 0 ? d : std::min(depth, d);
        } catch (const Error&) {
          return 0;
        }
      }
      for (const auto& a : x->args)
        if (a) todo.push_back(a.get());
    }
    return depth < 0 ? 0 : depth;
  }

  // Whether `e` holds an aggregate of this level (not looking into subqueries).
  bool has_own_aggregate(const Expr& e, Scope* sc) {
    // An aggregate that belongs to an outer level answers false and its arguments are not searched
    // further; it must not turn this level into a grouped one.
    if (e.kind == ExprKind::kFunction && is_aggregate(e.name)) return aggregate_depth(e, sc) == 0;
    for (const auto& a : e.args)
      if (a && has_own_aggregate(*a, sc)) return true;
    return false;
  }

  // Returns a reference to the aggregate's field in the group row of the level that owns it,
  // adding an AggSpec there unless an equal aggregate is already present. For an aggregate over
  // outer columns the owner is not the level it is written in.
  NodePtr aggregate(const Expr& e, Scope* sc) {
    const int depth = e.star ? 0 : aggregate_depth(e, sc);
    Scope* owner = sc;
    for (int i = 0; i < depth; ++i) owner = owner->parent;
    AggCtx* agg = owner->agg;
    // In SELECT (SELECT SUM(o.x) FROM i) FROM o the outer level looks ungrouped until the subquery
    // is compiled, so it has to start over. The regrouped test stops this after one retry: if the
    // aggregate stands in the outer WHERE, the second pass still has no group context and reaches
    // the error below.
    if (!agg && depth > 0 && !owner->regrouped) throw Regroup{owner->id};
    if (!agg || !agg->active)
      throw Error(ErrorCode::kInvalid, "aggregate " + e.name + at(e.pos) + " is not allowed here");
    for (Scope* t = sc; t != owner; t = t->parent) t->correlated = true;
    if (e.star ? e.name != "COUNT" : e.args.size() != 1)
      throw Error(ErrorCode::kSyntax, "wrong arguments for " + e.name + at(e.pos));
    // The argument is computed from the rows going into the groups, so its columns must not be
    // mapped to keys: SUM(x) is valid although x is not in GROUP BY. Compiling must be switched
    // back to the group row before returning.
    agg->active = false;
    // Fingerprinted and compiled from the owner's scope, not the scope it was written in. Depths
    // then count from the same place, and SUM(o.x) in a subquery shares its field with the same
    // sum in the outer select list.
    std::string fp = fingerprint(e, owner);
    AggSpec spec;
    spec.func = e.name;
    spec.star = e.star;
    spec.distinct = e.distinct;
    spec.pos = e.pos;
    TypeInfo t = type_of_kind(Value::Kind::kInt);
    if (!e.star) {
      if (contains_aggregate(*e.args[0]))
        throw Error(ErrorCode::kInvalid, "aggregates cannot be nested" + at(e.pos));
      spec.arg = compile(*e.args[0], owner);
      // From here to the end of the block this name hides the at(Pos) helper, so a message with a
      // position has to be built before it.
      const TypeInfo& at = spec.arg->type;
      if (e.name == "MIN" || e.name == "MAX")
        t = at;
      else if (e.name == "AVG" || e.name == "TOTAL")
        t = type_of_kind(Value::Kind::kDouble);
      else if (e.name == "SUM")
        t = at.kind == Value::Kind::kNull ? type_of_kind(Value::Kind::kInt) : type_of_kind(at.kind),
        t.decimals = at.decimals;
    }
    agg->active = true;
    // The group row holds the keys first and the aggregates after them: with 2 keys, the third
    // distinct aggregate is field 4.
    int nkeys = static_cast<int>(agg->key_cols.size());
    for (size_t i = 0; i < agg->agg_prints.size(); ++i)
      if (agg->agg_prints[i] == fp)
        return column_node(depth, agg->slot, nkeys + static_cast<int>(i), t, e.pos);
    // agg_prints and aggs must grow together, because an index found in the first is used as the
    // position in the second.
    agg->agg_prints.push_back(fp);
    agg->aggs->push_back(std::move(spec));
    return column_node(depth, agg->slot, nkeys + static_cast<int>(agg->aggs->size()) - 1, t, e.pos);
  }

  // Compiles the nested query with this level as its parent, so its names can reach outwards, and
  // wraps the stream in a SubPlan. The left operand of IN or of a quantified comparison belongs to
  // this level and is compiled in sc.
  NodePtr subquery(const Expr& e, Scope* sc) {
    bool correlated = false;
    BoundQuery q = query(*e.select, sc, &correlated);
    // EXISTS only asks whether there is a row, so it may select several columns; the other forms
    // use the value and need exactly one.
    bool one = e.kind != ExprKind::kExists;
    if (one && q.columns.size() != 1)
      throw Error(ErrorCode::kInvalid,
                  "the subquery" + at(e.select->pos) + " must give exactly one column");
    auto plan = std::make_shared<SubPlan>();
    plan->stream = std::move(q.stream);
    plan->correlated = correlated;
    Code code = e.kind == ExprKind::kExists     ? Code::kExists
                : e.kind == ExprKind::kScalar   ? Code::kScalarSub
                : e.kind == ExprKind::kInSelect ? Code::kInSub
                                                : Code::kQuantified;
    auto n = make_node(code, e.pos);
    n->sub = plan;
    n->negated = e.negated;
    n->all = e.all;
    n->op = e.op;
    if (!e.args.empty()) n->kids.push_back(compile(*e.args[0], sc));
    Collation sub_coll = q.collations.empty() ? Collation::kCodePoint : q.collations[0];
    if (!n->kids.empty()) n->coll = common_collation(n->kids[0]->type.coll, sub_coll);
    if (code == Code::kScalarSub) {
      TypeInfo t;
      t.kind = value_kind_of(q.columns[0].type);
      t.field = q.columns[0].type;
      t.size = q.columns[0].size;
      t.decimals = q.columns[0].decimals;
      if (t.kind == Value::Kind::kText) t.coll = sub_coll;
      n->type = t;
    } else {
      n->type = type_of_kind(Value::Kind::kBool);
    }
    return n;
  }

  // Splits a WHERE or ON condition at its ANDs and compiles each part with the set of this level's
  // tables it reads, which lets the planner place parts separately. No condition gives an empty
  // list.
  std::vector<Conjunct> conjuncts(const Expr* e, Scope* sc) {
    std::vector<Conjunct> out;
    if (!e) return out;
    std::vector<const Expr*> parts;
    split_and(e, parts);
    for (const Expr* p : parts) {
      if (has_own_aggregate(*p, sc))
        throw Error(ErrorCode::kInvalid, "aggregates are not allowed in WHERE or ON" + at(p->pos));
      // Must be cleared for each part, or it would inherit the tables of earlier ones. With a in
      // slot 0 and b in slot 1, a.x = b.y gives mask 3 and a.x = 1 gives mask 1.
      sc->used = 0;
      Conjunct c;
      c.expr = compile(*p, sc);
      c.mask = sc->used;
      out.push_back(std::move(c));
    }
    return out;
  }

  // ---- selections
  std::unique_ptr<JoinTree> add_from(const FromItem& it, Scope& sc) {
    // Tables get their slots from left to right as the joins are walked, and a join's mask is the
    // union of both sides. ON conditions are left to compile_on.
    auto t = std::make_unique<JoinTree>();
    if (it.kind == FromItem::Kind::kTable) {
      SourceInfo s;
      s.slot = static_cast<int>(sc.sources.size());
      // Table sets are kept in 64-bit masks, so slot 63 is the last one that has a bit.
      if (s.slot >= 64)
        throw Error(ErrorCode::kUnsupported, "too many tables in one FROM" + at(it.pos));
      s.table = cat.open(it.table, it.pos);
      s.alias = it.alias;
      s.written = it.table;
      std::string file = path::filename(it.table);
      std::string ext = path::extension(file);
      // The extension is dropped only when format_of recognises the file; for other names the dot
      // is taken as part of the table name.
      s.stem = format_of(file) ? file.substr(0, file.size() - ext.size()) : file;
      s.needed.assign(s.table->schema().size(), false);
      sc.sources.push_back(std::move(s));
      t->kind = JoinTree::Kind::kTable;
      t->slot = sc.sources.back().slot;
      t->table = sc.sources.back().table;
      // Points into the Scope rather than copying, because the flags are still all false here and
      // are set as expressions are compiled later.
      t->needed = &sc.sources.back().needed;
      t->mask = uint64_t{1} << t->slot;
      return t;
    }
    switch (it.join) {
      case FromItem::Join::kLeft:
        t->kind = JoinTree::Kind::kLeft;
        break;
      case FromItem::Join::kRight:
        t->kind = JoinTree::Kind::kRight;
        break;
      case FromItem::Join::kFull:
        t->kind = JoinTree::Kind::kFull;
        break;
      // A cross join is an inner join without a condition, so both share this kind.
      default:
        t->kind = JoinTree::Kind::kInner;
        break;
    }
    t->left = add_from(*it.left, sc);
    t->right = add_from(*it.right, sc);
    t->mask = t->left->mask | t->right->mask;
    return t;
  }

  // Walks the join tree and the FROM item side by side; the two have the same shape because
  // add_from built one from the other.
  void compile_on(JoinTree& t, const FromItem& it, Scope* sc) {
    if (it.kind != FromItem::Kind::kJoin) return;
    compile_on(*t.left, *it.left, sc);
    compile_on(*t.right, *it.right, sc);
    if (it.on) t.on = conjuncts(it.on.get(), sc);
  }

  // Names a result column without an alias: SUM(price) becomes "SUM OF price", other calls take
  // the function name, and remaining expressions are called EXPR. Duplicates are left to
  // unique_names.
  static std::string derived_name(const Expr& e, const std::string& column_name) {
    if (e.kind == ExprKind::kColumn) return column_name;
    if (e.kind == ExprKind::kFunction) {
      if (is_aggregate(e.name) && e.args.size() == 1 && e.args[0]->kind == ExprKind::kColumn)
        return e.name + " OF " + e.args[0]->name;
      return e.name;
    }
    if (e.kind == ExprKind::kCast) return "CAST";
    return "EXPR";
  }

  // Compares each name, ignoring case, with those before it and adds a number until it differs: A,
  // A, A becomes A, A_1, A_2. The loop checks again after each change, since A_1 may itself be
  // taken.
  static void unique_names(std::vector<ResultColumn>& cols) {
    for (size_t i = 0; i < cols.size(); ++i) {
      std::string base = cols[i].name;
      for (int n = 1;; ++n) {
        bool clash = false;
        for (size_t j = 0; j < i; ++j) clash |= ieq(cols[j].name, cols[i].name);
        if (!clash) break;
        cols[i].name = base + "_" + std::to_string(n);
      }
    }
  }

  // One SELECT without UNION; `order` is its ORDER BY when it stands alone.
  BoundQuery core(const Select& s, Scope* parent, const std::vector<OrderItem>* order,
                  bool* correlated) {
    if (s.compound) return query(*s.compound, parent, correlated);
    // The number stays the same for both attempts below, so that a Regroup thrown inside can be
    // matched to this level.
    const int id = ++scopes;
    try {
      return core_once(s, parent, order, correlated, id, false);
    } catch (const Regroup& r) {
      // An aggregate may belong to a level further out; that level's own core() has to catch it.
      if (r.scope_id != id) throw;
    }
    return core_once(s, parent, order, correlated, id, true);
  }

  // Binds one selection from scratch. The order of the steps matters: tables, conditions, group
  // keys, then outputs, HAVING and ORDER BY against the group row, and the planner at the end. A
  // second call after Regroup repeats all of it with a new Scope.
  BoundQuery core_once(const Select& s, Scope* parent, const std::vector<OrderItem>* order,
                       bool* correlated, int id, bool regrouped) {
    Scope sc;
    sc.id = id;
    sc.regrouped = regrouped;
    sc.parent = parent;
    std::vector<std::unique_ptr<JoinTree>> from;
    for (const auto& item : s.from) from.push_back(add_from(*item, sc));
    // ON conditions are compiled in a second pass, once all FROM tables have their slots, so a
    // name in ON is resolved, and checked for ambiguity, against the whole list.
    for (size_t i = 0; i < from.size(); ++i) compile_on(*from[i], *s.from[i], &sc);
    std::vector<Conjunct> where = conjuncts(s.where.get(), &sc);
    const int nsrc = static_cast<int>(sc.sources.size());

    // Select list with * expanded into columns.
    std::vector<std::unique_ptr<Expr>> expanded;
    std::vector<std::pair<const Expr*, std::string>> items;  // expression, alias
    for (const SelectItem& it : s.items) {
      if (it.expr) {
        items.emplace_back(it.expr.get(), it.alias);
        continue;
      }
      bool any = false;
      for (SourceInfo& src : sc.sources) {
        if (!it.star_of.empty() && !matches(src, it.star_of)) continue;
        any = true;
        for (const Field& f : src.table->schema().fields()) {
          auto e = std::make_unique<Expr>();
          e->kind = ExprKind::kColumn;
          e->pos = it.pos;
          e->qualifier = '\x01';  // appended, not `"\x01" + ...`: GCC 12 -Wrestrict misfires
          e->qualifier += std::to_string(src.slot);
          e->name = f.name;
          // Points to the expression that the next line hands to expanded; moving the unique_ptr
          // does not move the Expr itself, so the pointer stays valid.
          items.emplace_back(e.get(), "");
          expanded.push_back(std::move(e));
        }
      }
      if (!any)
        throw Error(ErrorCode::kNotFound,
                    (it.star_of.empty() ? std::string("* needs a FROM list")
                                        : "table " + it.star_of + " is not in the FROM list") +
                        at(it.pos));
    }

    // This has to be settled before the select list is compiled, because column() and aggregate()
    // act differently at a grouped level. HAVING makes the level grouped even without GROUP BY.
    bool grouped = !s.group_by.empty() || s.having || regrouped;
    for (const auto& [e, alias] : items) grouped |= has_own_aggregate(*e, &sc);
    if (order)
      for (const OrderItem& o : *order) grouped |= has_own_aggregate(*o.expr, &sc);

    AggCtx agg;
    std::vector<AggSpec> aggs;
    std::vector<NodePtr> keys;
    if (grouped) {
      // The group row takes the frame slot just after the tables: with 3 tables in slots 0 to 2 it
      // is slot 3, which is why the block gets nsrc + 1 slots.
      agg.slot = nsrc;
      agg.aggs = &aggs;
      for (const auto& g : s.group_by) {
        if (contains_aggregate(*g))
          throw Error(ErrorCode::kInvalid, "aggregates are not allowed in GROUP BY" + at(g->pos));
        // Keys are compiled while sc.agg is still null, so they read the table rows. Setting the
        // context before this loop would make them look for themselves in the group row.
        NodePtr k = compile(*g, &sc);
        agg.key_prints.push_back(fingerprint(*g, &sc));
        // A column of an outer query has depth above 0 and is handled as an expression key, since
        // key_cols describes columns of this level only.
        if (k->code == Code::kColumn && k->depth == 0)
          agg.key_cols.emplace_back(k->src, k->field);
        else
          agg.key_cols.emplace_back(-1, -1), agg.expression_keys = true;
        keys.push_back(std::move(k));
      }
      sc.agg = &agg;
      agg.active = true;
    }

    BoundQuery q;
    std::vector<NodePtr> outputs;
    for (const auto& [e, alias] : items) {
      NodePtr n = compile(*e, &sc);
      // A key matched by fingerprint comes back without a type. Fields below keys.size() in the
      // group row's slot are keys, so the type can be taken from the compiled key of the same
      // number.
      if (n->type.kind == Value::Kind::kNull && n->code == Code::kColumn && grouped &&
          n->src == nsrc && n->field < static_cast<int>(keys.size()))
        n->type = keys[n->field]->type;
      ResultColumn rc;
      std::string colname = e->name;
      // Uses the spelling from the table's schema, not the one typed in the statement.
      if (e->kind == ExprKind::kColumn) colname = resolve(*e, &sc).f->name;
      rc.name = !alias.empty() ? alias : derived_name(*e, colname);
      // A column whose type is unknown, such as a selected NULL, is reported as a character
      // column. An unknown scale of -1 is reported as 0.
      rc.type = n->type.kind == Value::Kind::kNull ? FieldType::kChar : n->type.field;
      rc.size = n->type.size;
      rc.decimals = std::max(0, n->type.decimals);
      q.columns.push_back(rc);
      q.collations.push_back(n->type.coll);
      outputs.push_back(std::move(n));
    }
    unique_names(q.columns);
    // Outputs from this position on are added only for sorting; distinct and sort are given this
    // count to tell them from the result columns.
    const size_t visible = outputs.size();

    NodePtr having;
    if (s.having) having = compile(*s.having, &sc);

    std::vector<SortKey> sort;
    if (order) {
      for (const OrderItem& o : *order) {
        // Position and alias are tried first, so an alias hides a table column of the same name.
        // Anything else is compiled as an expression of this level.
        int idx = output_index(*o.expr, q.columns, items);
        if (idx < 0) {
          NodePtr n = compile(*o.expr, &sc);
          // A plain column that is also a result column sorts by that result column.
          for (size_t i = 0; i < visible && idx < 0 && n->code == Code::kColumn; ++i) {
            const Node& out = *outputs[i];
            if (out.code == Code::kColumn && out.depth == n->depth && out.src == n->src &&
                out.field == n->field)
              idx = static_cast<int>(i);
          }
          // Sorting by something that is not selected, as in SELECT a ... ORDER BY b, appends b as
          // an extra output behind the visible ones.
          if (idx < 0) {
            outputs.push_back(std::move(n));
            idx = static_cast<int>(outputs.size()) - 1;
          }
        }
        sort.push_back(SortKey{idx, o.descending, outputs[idx]->type.coll});
      }
    }
    // Nothing may be compiled at this level after this point: aggs is about to be moved into the
    // block, and an aggregate met later would have no field in the group row.
    sc.agg = nullptr;

    BlockSpec spec;
    spec.frame_slots = nsrc + 1;
    PlanChoices choices;
    choices.indexes = cat.query().use_indexes;
    choices.hash_joins = cat.query().use_hash_joins;
    choices.force_index_joins = cat.query().force_index_joins;
    // One ascending key on a column of this level, with nothing to group or to hide: the
    // planner may read the rows in that order already.
    WantedOrder wanted;
    if (sort.size() == 1 && !sort[0].descending && !grouped && outputs.size() == visible) {
      const Node& k = *outputs[sort[0].column];
      if (k.code == Code::kColumn && k.depth == 0) wanted = WantedOrder{k.src, k.field};
    }
    bool ordered = false;
    // Comes after the last compile() because the tree points to the needed flags and sc.correlated
    // is final only now. The planner reports through ordered whether the rows already arrive in
    // the wanted order, in which case the sort is dropped.
    spec.source =
        plan_from(std::move(from), std::move(where), sc.correlated, choices, wanted, &ordered);
    if (ordered) sort.clear();
    spec.grouped = grouped;
    spec.group_keys = std::move(keys);
    spec.aggs = std::move(aggs);
    spec.having = std::move(having);
    spec.outputs = std::move(outputs);
    q.stream = make_block(std::move(spec));
    if (s.distinct) q.stream = make_distinct(std::move(q.stream), visible);
    if (!sort.empty())
      q.stream = make_sort(std::move(q.stream), std::move(sort), visible, sort_limits());
    *correlated |= sc.correlated;
    return q;
  }

  // ORDER BY item that names an output column by position, alias or name; -1 otherwise.
  static int output_index(const Expr& e, const std::vector<ResultColumn>& cols,
                          const std::vector<std::pair<const Expr*, std::string>>& items) {
    // Positions count from 1, so ORDER BY 2 gives index 1. Only a bare integer literal is a
    // position; ORDER BY 1 + 1 is an ordinary expression.
    if (e.kind == ExprKind::kLiteral && e.value.kind() == Value::Kind::kInt) {
      int64_t p = e.value.as_int();
      if (p < 1 || p > static_cast<int64_t>(cols.size()))
        throw Error(ErrorCode::kInvalid, "ORDER BY position " + std::to_string(p) + at(e.pos) +
                                             " is not a column of the result");
      return static_cast<int>(p - 1);
    }
    // Matches written aliases only. An unaliased column returns -1 and core_once finds it by slot
    // and field instead, so SELECT a AS b, b AS a ... ORDER BY a sorts by the second column. items
    // and cols have one entry per output, which lets one index serve both.
    if (e.kind == ExprKind::kColumn && e.qualifier.empty()) {
      for (size_t i = 0; i < cols.size(); ++i)
        if (!items.empty() && i < items.size() && !items[i].second.empty() &&
            ieq(items[i].second, e.name))
          return static_cast<int>(i);
    }
    return -1;
  }

  SortLimits sort_limits() const {
    // Rows of an encrypted table stay in memory rather than lie in the clear in temporary
    // files. Every table whose values reach a sort is open by the time the sort is made.
    size_t memory = cat.any_encrypted() ? SIZE_MAX : cat.query().sort_memory;
    return SortLimits{memory, cat.query().temp_dir, cat.env()};
  }

  // Binds a selection or a whole UNION chain. The chain is walked in a loop, and column names,
  // types and collations of the result are those of its first selection.
  BoundQuery query(const Select& s, Scope* parent, bool* correlated) {
    // A single selection sorts inside core, where ORDER BY may use columns that are not selected.
    // A chain is sorted after combining, when only the result columns are left.
    if (!s.union_next) return core(s, parent, &s.order_by, correlated);
    BoundQuery q = core(s, parent, nullptr, correlated);
    std::vector<std::unique_ptr<Stream>> members;
    std::vector<Select::SetOp> ops{s.set_op};  // ops[0] is not used
    members.push_back(std::move(q.stream));
    Select::SetOp op = s.set_op;
    for (const Select* n = s.union_next.get(); n; n = n->union_next.get()) {
      BoundQuery b = core(*n, parent, nullptr, correlated);
      if (b.columns.size() != q.columns.size())
        throw Error(ErrorCode::kInvalid, "the selections of the UNION" + at(n->pos) +
                                             " give different numbers of columns");
      members.push_back(std::move(b.stream));
      // A set_op belongs to the link to the next selection, so it is stored one step late: for A
      // UNION ALL B EXCEPT C the list is unused, UNION ALL, EXCEPT, and ops[i] says how member i
      // joins those before it.
      ops.push_back(op);
      op = n->set_op;
    }
    q.stream = make_set_chain(std::move(members), std::move(ops));
    if (!s.order_by.empty()) {
      std::vector<SortKey> keys;
      for (const OrderItem& o : s.order_by) {
        // Stays negative when nothing matches, and a position outside the result also ends
        // negative, so the one check below covers both. With names, the first matching column is
        // taken.
        int idx = -1;
        if (o.expr->kind == ExprKind::kLiteral && o.expr->value.kind() == Value::Kind::kInt) {
          idx = static_cast<int>(o.expr->value.as_int()) - 1;
          if (idx < 0 || idx >= static_cast<int>(q.columns.size())) idx = -2;
        } else if (o.expr->kind == ExprKind::kColumn) {
          for (size_t i = 0; i < q.columns.size() && idx < 0; ++i)
            if (ieq(q.columns[i].name, o.expr->name)) idx = static_cast<int>(i);
        }
        if (idx < 0)
          throw Error(ErrorCode::kInvalid, "ORDER BY of a UNION" + at(o.expr->pos) +
                                               " must name a result column or its position");
        keys.push_back(SortKey{idx, o.descending, q.collations[idx]});
      }
      q.stream = make_sort(std::move(q.stream), std::move(keys), q.columns.size(), sort_limits());
    }
    return q;
  }
};

Binder::Binder(Catalog& catalog) : impl_(std::make_unique<Impl>(catalog)) {}
Binder::~Binder() = default;

// There is no parent scope, so a name not found in the query itself is an error and the correlated
// flag has no use at this level.
BoundQuery Binder::select(const Select& s) {
  bool correlated = false;
  return impl_->query(s, nullptr, &correlated);
}

// Starts a new scope for the expressions of a statement on one table, replacing the former one.
// The table takes slot 0 and can be named by its stem or as written.
void Binder::use_table(Table* table, const std::string& name) {
  impl_->dml = std::make_unique<Scope>();
  // With this set, aggregate() reports an outer aggregate in a subquery as an error instead of
  // throwing Regroup, which no core() call would catch for this scope.
  impl_->dml->regrouped = true;  // UPDATE/DELETE rows are never grouped
  // Without a table the scope stays empty: constants and functions still compile, while column
  // names fail to resolve.
  if (!table) return;
  SourceInfo s;
  s.table = table;
  s.written = name;
  std::string file = path::filename(name);
  s.stem = format_of(file) ? file.substr(0, file.size() - path::extension(file).size()) : file;
  s.needed.assign(table->schema().size(), false);
  impl_->dml->sources.push_back(std::move(s));
}

// Returns a copy of the flags collected so far, so it is complete only once all expressions of the
// statement have been compiled. Without a table the result is empty.
std::vector<bool> Binder::table_needed() const {
  if (!impl_->dml || impl_->dml->sources.empty()) return {};
  return impl_->dml->sources[0].needed;
}

// Requires an earlier use_table, with a null table if there is none, because compile() reads the
// scope it is given. The check does not look into subqueries, which may aggregate their own rows.
NodePtr Binder::expression(const Expr& e) {
  if (contains_aggregate(e))
    throw Error(ErrorCode::kInvalid, "aggregates are not allowed here" + at(e.pos));
  return impl_->compile(e, impl_->dml.get());
}

}  // namespace tessaly::sql
