// The syntax tree of one Local SQL statement, as the parser builds it and before any name is
// looked up. Positions are kept so that later stages can point at the text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessaly/value.h"

namespace tessaly::sql {

// Line and column (both from 1) of a token in the statement text.
struct Pos {
  int line = 1;
  int column = 1;
};

struct Select;
struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// A type as written in CREATE TABLE, ALTER TABLE and CAST.
struct TypeName {
  std::string name;  // upper case: CHAR, INTEGER, NUMERIC, ...
  int size = -1;     // first argument, -1 when absent
  int scale = -1;    // second argument
  Pos pos;
};

enum class ExprKind {
  kLiteral,     // value
  kColumn,      // qualifier.name
  kUnary,       // op, args[0]
  kBinary,      // op, args[0], args[1]
  kFunction,    // name(args), distinct; name "COUNT" with star for COUNT(*)
  kCase,        // args: [operand?] when/then pairs [else]; has_operand, has_else
  kCast,        // args[0] AS type
  kBetween,     // args[0] [NOT] BETWEEN args[1] AND args[2]
  kInList,      // args[0] [NOT] IN (args[1..])
  kInSelect,    // args[0] [NOT] IN (select)
  kExists,      // [NOT] EXISTS (select)
  kScalar,      // (select)
  kQuantified,  // args[0] op ANY|ALL (select)
  kLike,        // args[0] [NOT] LIKE args[1] [ESCAPE args[2]]
  kIsNull,      // args[0] IS [NOT] NULL
  kExtract,     // EXTRACT(name FROM args[0])
  kSubstring,   // SUBSTRING(args[0] FROM args[1] [FOR args[2]])
  kTrim,        // TRIM(name=LEADING|TRAILING|BOTH [args[1]] FROM args[0])
  kCurrent,     // CURRENT_DATE / CURRENT_TIME / CURRENT_TIMESTAMP (name)
};

enum class Op {
  kNone,
  kNeg,
  kPlus,  // unary plus
  kNot,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kConcat,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kAnd,
  kOr,
};

// The operator as SQL writes it, for plans and messages.
inline const char* op_text(Op op) {
  switch (op) {
    case Op::kEq:
      return "=";
    case Op::kNe:
      return "<>";
    case Op::kLt:
      return "<";
    case Op::kLe:
      return "<=";
    case Op::kGt:
      return ">";
    case Op::kGe:
      return ">=";
    case Op::kAdd:
      return "+";
    case Op::kSub:
      return "-";
    case Op::kMul:
      return "*";
    case Op::kDiv:
      return "/";
    case Op::kMod:
      return "%";
    default:
      return "?";
  }
}

// An expression node; which members matter depends on `kind` (see ExprKind).
struct Expr {
  ExprKind kind = ExprKind::kLiteral;
  Pos pos;
  Op op = Op::kNone;
  Value value;            // kLiteral
  std::string qualifier;  // kColumn: table or correlation name, may be empty
  std::string name;       // kColumn, kFunction (upper case), kExtract, kTrim, kCurrent
  std::vector<ExprPtr> args;
  std::unique_ptr<Select> select;  // kInSelect, kExists, kScalar, kQuantified
  TypeName type;                   // kCast
  bool negated = false;            // NOT BETWEEN / NOT IN / NOT LIKE / IS NOT NULL / NOT EXISTS
  bool distinct = false;           // aggregate DISTINCT
  bool star = false;               // COUNT(*)
  bool all = false;                // kQuantified: ALL (else ANY/SOME)
  bool has_operand = false;        // kCase: simple CASE x WHEN ...
  bool has_else = false;           // kCase
  bool literal_typed = false;      // kLiteral: DATE '...' and friends (already converted)
  int height = 1;                  // levels of the tree from here down, subqueries included
};

// One FROM item: a table, or a join of two items.
struct FromItem {
  enum class Kind { kTable, kJoin } kind = Kind::kTable;
  enum class Join { kInner, kLeft, kRight, kFull, kCross } join = Join::kInner;
  Pos pos;
  std::string table;  // as written (unquoted text)
  std::string alias;
  std::unique_ptr<FromItem> left, right;
  ExprPtr on;
  int height = 1;  // levels from here down, as Expr::height
};

// One item of a select list: an expression with its alias, or * / t.*.
struct SelectItem {
  ExprPtr expr;         // null for * and t.*
  std::string alias;    // empty when none
  std::string star_of;  // t.* : the qualifier; "" with expr null means *
  Pos pos;
};

// One ORDER BY item.
struct OrderItem {
  ExprPtr expr;
  bool descending = false;
};

// One SELECT (and, through union_next, the selections combined with it).
struct Select {
  Select() = default;
  Select(Select&&) = default;
  Select& operator=(Select&&) = default;
  // Unlinks a UNION chain one selection at a time: freed recursively, a chain of thousands of
  // selections would need as many stack frames.
  ~Select() {
    while (union_next) union_next = std::move(union_next->union_next);
  }

  Pos pos;
  bool distinct = false;
  std::vector<SelectItem> items;
  std::vector<std::unique_ptr<FromItem>> from;  // comma list
  ExprPtr where;
  std::vector<ExprPtr> group_by;
  ExprPtr having;
  // UNION [ALL] / EXCEPT / INTERSECT chain, applied left to right: the next selection and how
  // it combines with what comes before.
  std::unique_ptr<Select> union_next;
  enum class SetOp { kUnion, kUnionAll, kExcept, kIntersect } set_op = SetOp::kUnion;
  std::vector<OrderItem> order_by;  // on the first selection of a union chain only
  // A parenthesised chain standing as one member of this chain (A UNION (B EXCEPT C)): when
  // set, this Select holds nothing else of its own but union_next and set_op.
  std::unique_ptr<Select> compound;
  int height = 1;  // the deepest expression or join in it (a union chain: in any member)
};

// A column in CREATE TABLE or an action of ALTER TABLE.
struct ColumnDef {
  std::string name;
  TypeName type;
  bool primary_key = false;  // inline PRIMARY KEY
  bool unique = false;       // inline UNIQUE
  bool drop = false;         // ALTER TABLE ... DROP name (type unused)
  Pos pos;
};

// One statement; `kind` says which members are filled.
struct Statement {
  enum class Kind {
    kSelect,
    kInsert,
    kUpdate,
    kDelete,
    kCreateTable,
    kDropTable,
    kAlterTable,
    kCreateIndex,
    kDropIndex,
  } kind = Kind::kSelect;
  Pos pos;
  std::unique_ptr<Select> select;  // kSelect; INSERT ... SELECT
  std::string table;               // target table as written
  Pos table_pos;
  std::vector<std::string> columns;                   // INSERT column list; CREATE INDEX columns
  std::vector<std::vector<ExprPtr>> rows;             // INSERT VALUES
  std::vector<std::pair<std::string, ExprPtr>> sets;  // UPDATE SET
  ExprPtr where;                                      // UPDATE, DELETE
  std::vector<ColumnDef> defs;           // CREATE TABLE; ALTER actions in written order
  std::vector<std::string> primary_key;  // CREATE TABLE ... PRIMARY KEY (cols)
  std::string index;                     // index name
  bool if_exists = false;                // DROP TABLE IF EXISTS
  bool descending = false;               // CREATE INDEX: the first column's direction
  std::vector<bool> column_descending;   // CREATE INDEX: each column's direction
  std::vector<std::vector<std::string>> unique_keys;  // CREATE TABLE ... UNIQUE (cols)
  bool unique = false;                                // CREATE UNIQUE INDEX
  // CREATE TABLE ... LEVEL level CODEPAGE name, as written ("" when not given).
  std::string level;
  std::string codepage;
};

}  // namespace tessaly::sql
