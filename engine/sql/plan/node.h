// Compiled expressions: the binder turns syntax trees into these nodes, with every column
// already resolved to a (query level, source, field) slot, so evaluation never looks up names.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sql/ast/ast.h"
#include "tessaly/collation.h"
#include "tessaly/schema.h"
#include "tessaly/value.h"

namespace tessaly::sql {

class SubPlan;

// The rows a query level currently looks at: one per FROM source (plus, after grouping, the row
// of group keys and aggregate values), and the level around it for correlated references.
struct Frame {
  std::vector<const Row*> rows;
  const Frame* outer = nullptr;
};

enum class Code : uint8_t {
  kConst,
  kColumn,
  kNeg,
  kNot,
  kArith,  // op: + - * / %
  kConcat,
  kCompare,  // op: = <> < <= > >=
  kAnd,
  kOr,
  kIsNull,
  kBetween,
  kInList,
  kLike,
  kCase,
  kCast,
  kCall,  // scalar function through `fn`
  kScalarSub,
  kExists,
  kInSub,
  kQuantified,
};

struct Node;
using NodePtr = std::unique_ptr<Node>;
using ScalarFn = void (*)(const Node& n, const Frame& f, Value& out);

// The static description of what an expression yields, for result columns and casts.
struct TypeInfo {
  Value::Kind kind = Value::Kind::kNull;  // kNull: not known (a NULL literal)
  FieldType field = FieldType::kChar;     // nearest field type
  int size = 0;
  int decimals = 0;
  Collation coll = Collation::kCodePoint;  // text: the order of the column's table
};

// One compiled expression node; `code` says which members matter.
struct Node {
  Code code = Code::kConst;
  Op op = Op::kNone;
  int depth = 0;  // kColumn: how many query levels outwards
  int src = 0;    // kColumn: source slot in the frame
  int field = 0;  // kColumn: field in that row
  bool negated = false;
  bool has_operand = false;                // kCase
  bool has_else = false;                   // kCase
  bool all = false;                        // kQuantified
  Collation coll = Collation::kCodePoint;  // kCompare, kBetween, kQuantified: text order
  Value constant;                          // kConst; kCast: unused
  TypeInfo type;                           // static result type; kCast: the target
  std::string
      name;  // function name for messages, EXTRACT field, TRIM side; column as plans show it
  std::vector<NodePtr> kids;
  ScalarFn fn = nullptr;
  std::shared_ptr<SubPlan> sub;
  Pos pos;
  mutable Value tmp;  // scratch result, so evaluation does not allocate per row
};

// Evaluates a node; the reference stays valid until the node is evaluated again.
const Value& eval(const Node& n, const Frame& f);

// Whether a three-way comparison result satisfies the comparison operator.
inline bool holds(Op op, int c) {
  switch (op) {
    case Op::kEq:
      return c == 0;
    case Op::kNe:
      return c != 0;
    case Op::kLt:
      return c < 0;
    case Op::kLe:
      return c <= 0;
    case Op::kGt:
      return c > 0;
    default:
      return c >= 0;
  }
}

// SQL truth of a value: 1 true, 0 false, -1 unknown (NULL).
int truth(const Value& v);
// The truth of a condition, without building a value for comparisons and connectives.
int test(const Node& n, const Frame& f);

// Comparison as SQL does it: NULL gives nullopt; character values from text are converted to
// the other side's date, time or timestamp; values of unrelated kinds are an error.
std::optional<int> sql_compare(const Value& a, const Value& b);

// sql_compare with text ordered by a collation (code point order takes the plain path).
inline std::optional<int> sql_compare(const Value& a, const Value& b, Collation c) {
  if (c != Collation::kCodePoint && a.kind() == Value::Kind::kText &&
      b.kind() == Value::Kind::kText)
    return collate(c, a.as_text(), b.as_text());
  return sql_compare(a, b);
}

// The order two texts of these collations meet under: a language order wins over code point
// order (a literal, an expression or a code-point table's column takes the other side's), and
// two different language orders fall back to code point order.
inline Collation common_collation(Collation a, Collation b) {
  if (a == b || b == Collation::kCodePoint) return a;
  if (a == Collation::kCodePoint) return b;
  return Collation::kCodePoint;
}

// Kinds whose values compare with each other by Value::compare and hash alike: equality
// within a family is what sql_compare says. Values of different families go through
// sql_compare itself (which converts text to dates, booleans to numbers, or refuses).
enum class CompareFamily : uint8_t { kNull, kNumber, kText, kMoment, kTime, kBool, kBytes, kMixed };
inline CompareFamily compare_family(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return CompareFamily::kNull;
    case Value::Kind::kInt:
    case Value::Kind::kDouble:
    case Value::Kind::kDecimal:
      return CompareFamily::kNumber;
    case Value::Kind::kText:
      return CompareFamily::kText;
    case Value::Kind::kDate:
    case Value::Kind::kTimestamp:
      return CompareFamily::kMoment;
    case Value::Kind::kTime:
      return CompareFamily::kTime;
    case Value::Kind::kBool:
      return CompareFamily::kBool;
    case Value::Kind::kBytes:
      return CompareFamily::kBytes;
  }
  return CompareFamily::kMixed;
}
// The family of a set that already holds values of `have` and gets one of `add`.
inline CompareFamily merge_family(CompareFamily have, CompareFamily add) {
  if (add == CompareFamily::kNull || have == add) return have;
  return have == CompareFamily::kNull ? add : CompareFamily::kMixed;
}

// Hash that agrees with Value::compare equality (1 == 1.0 == 1.00, trailing blanks ignored).
size_t hash_value(const Value& v);

// Converts for CAST and for storing: throws a kInvalid Error naming `what` and the value.
Value cast_value(const Value& v, const TypeInfo& to, const std::string& what);

// Scalar functions by upper-case name (nullptr when unknown), with the argument counts the
// binder checks.
struct FunctionInfo {
  const char* name;
  int min_args;
  int max_args;
  ScalarFn fn;
};
const FunctionInfo* find_function(const std::string& upper_name);

TypeInfo type_of_kind(Value::Kind k);
std::string kind_text(Value::Kind k);  // INTEGER, CHAR, ... for messages

// Value::compare with shortcuts for the common same-kind cases (sorting and joins call it
// millions of times).
inline int fast_compare(const Value& a, const Value& b) {
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case Value::Kind::kInt:
        return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
      case Value::Kind::kDouble: {
        double x = a.as_double(), y = b.as_double();
        if (x < y) return -1;
        if (x > y) return 1;
        if (x == y) return 0;
        break;  // NaN
      }
      case Value::Kind::kDecimal: {
        Decimal x = a.as_decimal(), y = b.as_decimal();
        if (x.scale == y.scale)
          return x.mantissa < y.mantissa ? -1 : x.mantissa > y.mantissa ? 1 : 0;
        break;
      }
      case Value::Kind::kText: {
        std::string_view x = a.as_text(), y = b.as_text();
        while (!x.empty() && x.back() == ' ') x.remove_suffix(1);
        while (!y.empty() && y.back() == ' ') y.remove_suffix(1);
        int c = x.compare(y);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      default:
        break;
    }
  }
  return Value::compare(a, b);
}

// fast_compare with text ordered by a collation, for sorting.
inline int sort_compare(const Value& a, const Value& b, Collation c) {
  if (c != Collation::kCodePoint && a.kind() == Value::Kind::kText &&
      b.kind() == Value::Kind::kText)
    return collate(c, a.as_text(), b.as_text());
  return fast_compare(a, b);
}

// Number of characters (code points) of UTF-8 text.
inline size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// 10^n as a 128-bit integer (n up to 38), for decimal scales.
inline __int128 pow10_128(int n) {
  __int128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// Hashing and equality of whole rows (the first `n` values) for grouping, DISTINCT and joins.
struct RowHash {
  size_t operator()(const Row& r) const {
    size_t h = 0x9e3779b97f4a7c15ull;
    for (const Value& v : r) h = (h ^ hash_value(v)) * 0x100000001b3ull;
    return h;
  }
};
struct RowEq {
  bool operator()(const Row& a, const Row& b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (fast_compare(a[i], b[i]) != 0) return false;
    return true;
  }
};

}  // namespace tessaly::sql
