// How plans show themselves for EXPLAIN: one line per operator, indented by depth, and
// expressions written back in SQL.
#include "sql/plan/stream.h"

namespace tessaly::sql {
namespace {

// Turns expression trees into readable SQL-like text and builds the indented lines of a plan.
// describe calls itself for each operand and joins the pieces, with constants written as literals
// by the helper here. The text is meant for reading: subqueries and CASE are shortened to
// placeholders, so it cannot always be parsed back.
std::string explain_constant(const Value& v) {
  if (v.is_null()) return "NULL";
  std::string s = v.to_string();
  switch (v.kind()) {
    case Value::Kind::kText: {
      std::string q = "'";
      // A quote inside the text is doubled, as SQL literals require: O'Brien is shown as
      // 'O''Brien'.
      for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
      return q + "'";
    }
    case Value::Kind::kDate:
      return "DATE '" + s + "'";
    case Value::Kind::kTime:
      return "TIME '" + s + "'";
    case Value::Kind::kTimestamp:
      return "TIMESTAMP '" + s + "'";
    default:
      return s;
  }
}

}  // namespace

void explain_line(std::vector<std::string>& out, int depth, const std::string& text) {
  // Two spaces per level, so depth 2 indents by four. A negative depth would become a huge size_t,
  // so callers must pass 0 or more.
  out.push_back(std::string(static_cast<size_t>(depth) * 2, ' ') + text);
}

std::string describe(const Node& n) {
  // An operand that is not there becomes an empty string instead of an out-of-range access.
  auto kid = [&](size_t i) { return i < n.kids.size() ? describe(*n.kids[i]) : std::string(); };
  switch (n.code) {
    case Code::kConst:
      return explain_constant(n.constant);
    case Code::kColumn:
      // Columns without a name show their position counted from 1, so field 2 is "#3".
      return n.name.empty() ? "#" + std::to_string(n.field + 1) : n.name;
    case Code::kNeg:
      return "-" + kid(0);
    case Code::kNot:
      return "NOT (" + kid(0) + ")";
    case Code::kArith:
      // The parentheses show the grouping of the tree without relying on precedence, as in (a + (b
      // * c)).
      return "(" + kid(0) + " " + op_text(n.op) + " " + kid(1) + ")";
    case Code::kConcat:
      return "(" + kid(0) + " || " + kid(1) + ")";
    case Code::kCompare:
      return kid(0) + " " + op_text(n.op) + " " + kid(1);
    case Code::kAnd:
      return "(" + kid(0) + " AND " + kid(1) + ")";
    case Code::kOr:
      return "(" + kid(0) + " OR " + kid(1) + ")";
    case Code::kIsNull:
      return kid(0) + (n.negated ? " IS NOT NULL" : " IS NULL");
    case Code::kBetween:
      return kid(0) + (n.negated ? " NOT" : "") + " BETWEEN " + kid(1) + " AND " + kid(2);
    case Code::kInList: {
      std::string s = kid(0) + (n.negated ? " NOT IN (" : " IN (");
      // Kid 0 is the tested value, so the list starts at 1 and the first comma comes before kid 2.
      for (size_t i = 1; i < n.kids.size(); ++i) s += (i > 1 ? ", " : "") + kid(i);
      return s + ")";
    }
    case Code::kLike:
      return kid(0) + (n.negated ? " NOT LIKE " : " LIKE ") + kid(1);
    case Code::kCase:
      return "CASE ... END";
    case Code::kCast:
      return "CAST(" + kid(0) + ")";
    case Code::kCall: {
      std::string s = n.name + "(";
      for (size_t i = 0; i < n.kids.size(); ++i) s += (i ? ", " : "") + kid(i);
      return s + ")";
    }
    case Code::kScalarSub:
      return "(subquery)";
    case Code::kExists:
      return std::string(n.negated ? "NOT " : "") + "EXISTS (subquery)";
    case Code::kInSub:
      return kid(0) + (n.negated ? " NOT IN (subquery)" : " IN (subquery)");
    case Code::kQuantified:
      return kid(0) + " " + op_text(n.op) + (n.all ? " ALL" : " ANY") + " (subquery)";
  }
  // Reached only for a code that none of the cases handles.
  return "?";
}

}  // namespace tessaly::sql
