#include "sql/parser/parser.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "sql/parser/lexer.h"
#include "tessaly/error.h"

namespace tessaly::sql {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Words that end an expression or a name and so cannot be taken as an alias.
bool reserved(const std::string& u) {
  static const char* words[] = {
      "SELECT",   "FROM",  "WHERE",  "GROUP", "HAVING", "ORDER", "UNION",  "JOIN",    "INNER",
      "LEFT",     "RIGHT", "FULL",   "OUTER", "CROSS",  "ON",    "AND",    "OR",      "NOT",
      "AS",       "BY",    "ASC",    "DESC",  "IN",     "IS",    "LIKE",   "BETWEEN", "NULL",
      "CASE",     "WHEN",  "THEN",   "ELSE",  "END",    "SET",   "VALUES", "INTO",    "ESCAPE",
      "DISTINCT", "ALL",   "EXISTS", "ANY",   "SOME",   "FOR",   "LIMIT",  "EXCEPT",  "INTERSECT"};
  for (const char* w : words)
    if (u == w) return true;
  return false;
}

// How deep a statement may nest. Every stage after the parser walks the tree recursively, so
// its height is bounded: chains of operators and joins, NOT and sign chains, subqueries, CASE.
// The parser's own recursion costs more stack per level (a parenthesis passes through every
// precedence level), so nesting by parentheses, subqueries and the like has a lower bound.
// Both keep every stage within a thread's 8 MB stack, sanitizer builds included; deeper
// statements are refused with an error rather than a crash.
constexpr int kMaxDepth = 1000;
constexpr int kMaxNesting = 250;

// Recursive descent over the token list; one instance per statement.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

  Statement statement() {
    Statement st;
    st.pos = peek().pos;
    if (is_kw("SELECT") || is_sym("(")) {
      st.kind = Statement::Kind::kSelect;
      st.select = query();
    } else if (accept_kw("INSERT")) {
      insert(st);
    } else if (accept_kw("UPDATE")) {
      update(st);
    } else if (accept_kw("DELETE")) {
      st.kind = Statement::Kind::kDelete;
      expect_kw("FROM");
      table_name(st);
      if (accept_kw("WHERE")) st.where = expr();
    } else if (accept_kw("CREATE")) {
      create(st);
    } else if (accept_kw("DROP")) {
      drop(st);
    } else if (accept_kw("ALTER")) {
      alter(st);
    } else {
      fail("a statement (SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER)");
    }
    accept_sym(";");
    if (peek().kind != Tok::kEnd) fail("end of statement");
    return st;
  }

 private:
  // ---- token helpers
  const Token& peek(size_t ahead = 0) const {
    size_t k = std::min(i_ + ahead, t_.size() - 1);
    return t_[k];
  }
  const Token& take() {
    const Token& t = t_[i_];
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }
  bool is_kw(const char* kw, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Tok::kIdent && upper(t.text) == kw;
  }
  bool is_sym(const char* s, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Tok::kSymbol && t.text == s;
  }
  bool accept_kw(const char* kw) {
    if (!is_kw(kw)) return false;
    take();
    return true;
  }
  bool accept_sym(const char* s) {
    if (!is_sym(s)) return false;
    take();
    return true;
  }
  void expect_kw(const char* kw) {
    if (!accept_kw(kw)) fail(kw);
  }
  void expect_sym(const char* s) {
    if (!accept_sym(s)) fail(std::string("'") + s + "'");
  }
  [[noreturn]] static void too_deep(Pos p, int limit) {
    throw Error(ErrorCode::kUnsupported,
                "the statement nests deeper than " + std::to_string(limit) + " levels at line " +
                    std::to_string(p.line) + ", column " + std::to_string(p.column));
  }
  // One level of the parser's own recursion, for as long as the object lives.
  class Nest {
   public:
    explicit Nest(Parser* p) : p_(p) {
      if (++p_->depth_ > kMaxNesting) too_deep(p_->peek().pos, kMaxNesting);
    }
    ~Nest() { --p_->depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser* p_;
  };
  // Records how many levels the finished node `e` spans, refusing too many.
  ExprPtr sealed(ExprPtr e) {
    int below = e->select ? e->select->height : 0;
    for (const auto& a : e->args) below = std::max(below, a->height);
    e->height = below + 1;
    if (e->height > kMaxDepth) too_deep(e->pos, kMaxDepth);
    return e;
  }
  static int height_of(const Expr* e) { return e ? e->height : 0; }

  [[noreturn]] void fail(const std::string& wanted) const {
    const Token& t = peek();
    throw Error(ErrorCode::kSyntax, "syntax error at line " + std::to_string(t.pos.line) +
                                        ", column " + std::to_string(t.pos.column) + ": found " +
                                        describe(t) + " where " + wanted + " was expected");
  }

  // A column, alias or index name: a word that is not reserved, or a quoted name.
  std::string name(const char* what) {
    const Token& t = peek();
    if (t.kind == Tok::kQuoted || (t.kind == Tok::kIdent && !reserved(upper(t.text))))
      return take().text;
    fail(what);
  }

  void table_name(Statement& st) {
    st.table_pos = peek().pos;
    st.table = table_ref_name();
  }
  // A table: word, "quoted name or path" or 'quoted name or path'.
  std::string table_ref_name() {
    const Token& t = peek();
    if (t.kind == Tok::kQuoted || t.kind == Tok::kString ||
        (t.kind == Tok::kIdent && !reserved(upper(t.text)))) {
      check_table_name(t);
      return take().text;
    }
    fail("a table name");
  }
  // A table name becomes a path: a NUL would cut it short in the system's calls (another file
  // than the one named), and no file name a user means holds other control characters.
  static void check_table_name(const Token& t) {
    for (size_t i = 0; i < t.text.size(); ++i) {
      auto c = static_cast<unsigned char>(t.text[i]);
      if (c >= 32 && c != 127) continue;
      throw Error(ErrorCode::kInvalid, "the table name at line " + std::to_string(t.pos.line) +
                                           ", column " + std::to_string(t.pos.column) +
                                           " holds a control character (code " + std::to_string(c) +
                                           ") at character " + std::to_string(i + 1) +
                                           "; table names may not hold control characters");
    }
  }

  std::string optional_alias() {
    if (accept_kw("AS")) return name("a correlation name");
    const Token& t = peek();
    if (t.kind == Tok::kQuoted || (t.kind == Tok::kIdent && !reserved(upper(t.text))))
      return take().text;
    return {};
  }

  // ---- SELECT
  // A selection as a member of a set operation chain: a parenthesised chain of its own stands
  // as one member, so that it is combined as a whole.
  static std::unique_ptr<Select> member(std::unique_ptr<Select> s) {
    if (!s->union_next) return s;
    auto m = std::make_unique<Select>();
    m->pos = s->pos;
    m->height = s->height;
    m->compound = std::move(s);
    return m;
  }

  std::unique_ptr<Select> query() {
    Nest nest(this);
    auto first = select_core();
    Select* last = first.get();
    while (is_kw("UNION") || is_kw("EXCEPT") || is_kw("INTERSECT")) {
      if (last == first.get()) {
        first = member(std::move(first));
        last = first.get();
      }
      std::string op = upper(take().text);
      bool all = accept_kw("ALL");
      if (!all) accept_kw("DISTINCT");
      if (op == "UNION")
        last->set_op = all ? Select::SetOp::kUnionAll : Select::SetOp::kUnion;
      else if (all)
        fail("EXCEPT or INTERSECT without ALL");
      else
        last->set_op = op == "EXCEPT" ? Select::SetOp::kExcept : Select::SetOp::kIntersect;
      last->union_next = member(select_core());
      last = last->union_next.get();
      first->height = std::max(first->height, last->height);
    }
    if (accept_kw("ORDER")) {
      expect_kw("BY");
      do {
        OrderItem o;
        o.expr = expr();
        if (accept_kw("DESC"))
          o.descending = true;
        else
          accept_kw("ASC");
        first->height = std::max(first->height, o.expr->height);
        first->order_by.push_back(std::move(o));
      } while (accept_sym(","));
    }
    return first;
  }

  std::unique_ptr<Select> select_core() {
    if (accept_sym("(")) {
      auto s = query();
      expect_sym(")");
      return s;
    }
    auto s = std::make_unique<Select>();
    s->pos = peek().pos;
    expect_kw("SELECT");
    if (accept_kw("DISTINCT"))
      s->distinct = true;
    else
      accept_kw("ALL");
    do {
      SelectItem item;
      item.pos = peek().pos;
      if (accept_sym("*")) {
        s->items.push_back(std::move(item));
        continue;
      }
      if ((peek().kind == Tok::kIdent || peek().kind == Tok::kQuoted) && is_sym(".", 1) &&
          is_sym("*", 2)) {
        item.star_of = take().text;
        take();
        take();
        s->items.push_back(std::move(item));
        continue;
      }
      item.expr = expr();
      item.alias = optional_alias();
      s->items.push_back(std::move(item));
    } while (accept_sym(","));
    if (accept_kw("FROM")) {
      do s->from.push_back(from_item());
      while (accept_sym(","));
    }
    if (accept_kw("WHERE")) s->where = expr();
    if (accept_kw("GROUP")) {
      expect_kw("BY");
      do s->group_by.push_back(expr());
      while (accept_sym(","));
    }
    if (accept_kw("HAVING")) s->having = expr();
    int h = std::max(height_of(s->where.get()), height_of(s->having.get()));
    for (const auto& it : s->items) h = std::max(h, height_of(it.expr.get()));
    for (const auto& f : s->from) h = std::max(h, f->height);
    for (const auto& g : s->group_by) h = std::max(h, g->height);
    s->height = std::max(h, 1);
    return s;
  }

  std::unique_ptr<FromItem> from_item() {
    Nest nest(this);
    auto left = from_primary();
    for (;;) {
      FromItem::Join j;
      Pos p = peek().pos;
      if (accept_kw("CROSS")) {
        expect_kw("JOIN");
        j = FromItem::Join::kCross;
      } else if (accept_kw("JOIN")) {
        j = FromItem::Join::kInner;
      } else if (accept_kw("INNER")) {
        expect_kw("JOIN");
        j = FromItem::Join::kInner;
      } else if (is_kw("LEFT") || is_kw("RIGHT") || is_kw("FULL")) {
        std::string w = upper(take().text);
        j = w == "LEFT"    ? FromItem::Join::kLeft
            : w == "RIGHT" ? FromItem::Join::kRight
                           : FromItem::Join::kFull;
        accept_kw("OUTER");
        expect_kw("JOIN");
      } else {
        return left;
      }
      auto node = std::make_unique<FromItem>();
      node->kind = FromItem::Kind::kJoin;
      node->join = j;
      node->pos = p;
      node->left = std::move(left);
      node->right = from_primary();
      if (j != FromItem::Join::kCross) {
        expect_kw("ON");
        node->on = expr();
      }
      node->height =
          1 + std::max({node->left->height, node->right->height, height_of(node->on.get())});
      if (node->height > kMaxDepth) too_deep(node->pos, kMaxDepth);
      left = std::move(node);
    }
  }

  std::unique_ptr<FromItem> from_primary() {
    if (accept_sym("(")) {
      auto item = from_item();
      expect_sym(")");
      return item;
    }
    auto item = std::make_unique<FromItem>();
    item->pos = peek().pos;
    item->table = table_ref_name();
    item->alias = optional_alias();
    return item;
  }

  // ---- expressions
  ExprPtr make(ExprKind k, Pos p) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->pos = p;
    return e;
  }
  ExprPtr binary(Op op, ExprPtr a, ExprPtr b, Pos p) {
    auto e = make(ExprKind::kBinary, p);
    e->op = op;
    e->args.push_back(std::move(a));
    e->args.push_back(std::move(b));
    return sealed(std::move(e));
  }

 public:
  ExprPtr expr() {
    Nest nest(this);
    ExprPtr first = and_expr();
    if (!is_kw("OR")) return first;
    std::vector<ExprPtr> parts;
    std::vector<Pos> ops;
    parts.push_back(std::move(first));
    while (is_kw("OR")) {
      ops.push_back(take().pos);
      parts.push_back(and_expr());
    }
    return balanced(Op::kOr, parts, ops, 0, parts.size());
  }

 private:
  ExprPtr and_expr() {
    ExprPtr first = not_expr();
    if (!is_kw("AND")) return first;
    std::vector<ExprPtr> parts;
    std::vector<Pos> ops;
    parts.push_back(std::move(first));
    while (is_kw("AND")) {
      ops.push_back(take().pos);
      parts.push_back(not_expr());
    }
    return balanced(Op::kAnd, parts, ops, 0, parts.size());
  }

  // parts[lo..hi) joined by AND or OR as a balanced tree. Both are associative (NULLs
  // included) and the operands keep their order, so a chain of any length means what the
  // left-to-right reading means while its tree stays shallow (generated queries with thousands
  // of OR terms are common); ops[i] lies between parts[i] and parts[i + 1].
  ExprPtr balanced(Op op, std::vector<ExprPtr>& parts, const std::vector<Pos>& ops, size_t lo,
                   size_t hi) {
    if (hi - lo == 1) return std::move(parts[lo]);
    const size_t mid = lo + (hi - lo) / 2;
    ExprPtr left = balanced(op, parts, ops, lo, mid);
    ExprPtr right = balanced(op, parts, ops, mid, hi);
    return binary(op, std::move(left), std::move(right), ops[mid - 1]);
  }

  ExprPtr not_expr() {
    if (is_kw("NOT") && !is_kw("EXISTS", 1)) {
      Nest nest(this);
      Pos p = take().pos;
      auto e = make(ExprKind::kUnary, p);
      e->op = Op::kNot;
      e->args.push_back(not_expr());
      return sealed(std::move(e));
    }
    return predicate();
  }

  std::optional<Op> comparison() const {
    if (peek().kind != Tok::kSymbol) return std::nullopt;
    const std::string& s = peek().text;
    if (s == "=") return Op::kEq;
    if (s == "<>" || s == "!=") return Op::kNe;
    if (s == "<") return Op::kLt;
    if (s == "<=") return Op::kLe;
    if (s == ">") return Op::kGt;
    if (s == ">=") return Op::kGe;
    return std::nullopt;
  }

  ExprPtr predicate() {
    auto left = additive();
    for (;;) {
      Pos p = peek().pos;
      if (auto op = comparison()) {
        take();
        if (is_kw("ANY") || is_kw("SOME") || is_kw("ALL")) {
          bool all = upper(take().text) == "ALL";
          auto e = make(ExprKind::kQuantified, p);
          e->op = *op;
          e->all = all;
          e->args.push_back(std::move(left));
          expect_sym("(");
          e->select = query();
          expect_sym(")");
          left = sealed(std::move(e));
        } else {
          left = binary(*op, std::move(left), additive(), p);
        }
        continue;
      }
      bool negated = false;
      if (is_kw("NOT") && (is_kw("BETWEEN", 1) || is_kw("IN", 1) || is_kw("LIKE", 1))) {
        take();
        negated = true;
      }
      if (accept_kw("BETWEEN")) {
        auto e = make(ExprKind::kBetween, p);
        e->negated = negated;
        e->args.push_back(std::move(left));
        e->args.push_back(additive());
        expect_kw("AND");
        e->args.push_back(additive());
        left = sealed(std::move(e));
      } else if (accept_kw("IN")) {
        expect_sym("(");
        if (is_kw("SELECT") || (is_sym("(") && is_kw("SELECT", 1))) {
          auto e = make(ExprKind::kInSelect, p);
          e->negated = negated;
          e->args.push_back(std::move(left));
          e->select = query();
          left = sealed(std::move(e));
        } else {
          auto e = make(ExprKind::kInList, p);
          e->negated = negated;
          e->args.push_back(std::move(left));
          if (!is_sym(")")) {  // an empty list is allowed: nothing is IN it
            do e->args.push_back(expr());
            while (accept_sym(","));
          }
          left = sealed(std::move(e));
        }
        expect_sym(")");
      } else if (accept_kw("LIKE")) {
        auto e = make(ExprKind::kLike, p);
        e->negated = negated;
        e->args.push_back(std::move(left));
        e->args.push_back(additive());
        if (accept_kw("ESCAPE")) e->args.push_back(additive());
        left = sealed(std::move(e));
      } else if (is_kw("IS")) {
        take();
        auto e = make(ExprKind::kIsNull, p);
        e->negated = accept_kw("NOT");
        expect_kw("NULL");
        e->args.push_back(std::move(left));
        left = sealed(std::move(e));
      } else {
        if (negated) fail("BETWEEN, IN or LIKE");
        return left;
      }
    }
  }

  ExprPtr additive() {
    auto left = term();
    for (;;) {
      Pos p = peek().pos;
      Op op;
      if (is_sym("+"))
        op = Op::kAdd;
      else if (is_sym("-"))
        op = Op::kSub;
      else if (is_sym("||"))
        op = Op::kConcat;
      else
        return left;
      take();
      left = binary(op, std::move(left), term(), p);
    }
  }

  ExprPtr term() {
    auto left = unary();
    for (;;) {
      Pos p = peek().pos;
      Op op;
      if (is_sym("*"))
        op = Op::kMul;
      else if (is_sym("/"))
        op = Op::kDiv;
      else if (is_sym("%"))
        op = Op::kMod;
      else
        return left;
      take();
      left = binary(op, std::move(left), unary(), p);
    }
  }

  ExprPtr unary() {
    if (is_sym("-") || is_sym("+")) {
      Nest nest(this);
      Pos p = peek().pos;
      bool neg = take().text == "-";
      auto e = make(ExprKind::kUnary, p);
      e->op = neg ? Op::kNeg : Op::kPlus;
      e->args.push_back(unary());
      return sealed(std::move(e));
    }
    return sealed(primary());
  }

  ExprPtr literal(Value v, Pos p) {
    auto e = make(ExprKind::kLiteral, p);
    e->value = std::move(v);
    return e;
  }

  ExprPtr number_literal(const Token& t) {
    if (t.kind == Tok::kInteger) {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(t.text.c_str(), &end, 10);
      if (errno == 0) return literal(Value::integer(v), t.pos);
      if (auto d = Decimal::parse(t.text)) return literal(Value::decimal(*d), t.pos);
      return literal(Value::real(std::strtod(t.text.c_str(), nullptr)), t.pos);
    }
    if (t.kind == Tok::kDecimal) {
      std::string text = t.text[0] == '.' ? "0" + t.text : t.text;
      if (text.back() == '.') text.pop_back();
      if (auto d = Decimal::parse(text)) return literal(Value::decimal(*d), t.pos);
    }
    return literal(Value::real(std::strtod(t.text.c_str(), nullptr)), t.pos);
  }

  TypeName type_name() {
    TypeName ty;
    ty.pos = peek().pos;
    if (peek().kind != Tok::kIdent) fail("a type name");
    ty.name = upper(take().text);
    if (ty.name == "DOUBLE") accept_kw("PRECISION");
    if (ty.name == "CHARACTER" && accept_kw("VARYING")) ty.name = "VARCHAR";
    if (accept_sym("(")) {
      ty.size = int_arg();
      if (accept_sym(",")) ty.scale = int_arg();
      expect_sym(")");
    }
    return ty;
  }
  int int_arg() {
    if (peek().kind != Tok::kInteger) fail("a number");
    const Token& t = peek();
    errno = 0;
    long v = std::strtol(t.text.c_str(), nullptr, 10);
    if (errno != 0 || v > 1000000000) fail("a size of at most 1000000000");
    take();
    return static_cast<int>(v);
  }

  ExprPtr subquery_expr(ExprKind k, Pos p) {
    auto e = make(k, p);
    e->select = query();
    expect_sym(")");
    return e;
  }

  ExprPtr primary() {
    const Token& t = peek();
    Pos p = t.pos;
    switch (t.kind) {
      case Tok::kInteger:
      case Tok::kDecimal:
      case Tok::kReal:
        return number_literal(take());
      case Tok::kString:
        return literal(Value::text(take().text), p);
      case Tok::kBlob: {
        const std::string& hex = peek().text;
        std::string bytes;
        if (hex.size() % 2) fail("hex digits in pairs");
        for (size_t i = 0; i < hex.size(); i += 2) {
          if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
              !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
            fail("hex digits in pairs");
          bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        take();
        return literal(Value::bytes(std::move(bytes)), p);
      }
      case Tok::kQuoted:
        return column_ref();
      case Tok::kSymbol:
        if (accept_sym("(")) {
          if (is_kw("SELECT") || (is_sym("(") && is_kw("SELECT", 1)))
            return subquery_expr(ExprKind::kScalar, p);
          auto e = expr();
          expect_sym(")");
          return e;
        }
        fail("an expression");
      case Tok::kEnd:
        fail("an expression");
      case Tok::kIdent:
        break;
    }
    std::string u = upper(t.text);
    if (u == "NULL") {
      take();
      return literal(Value::null(), p);
    }
    if (u == "TRUE" || u == "FALSE") {
      take();
      return literal(Value::boolean(u == "TRUE"), p);
    }
    if ((u == "DATE" || u == "TIME" || u == "TIMESTAMP") && peek(1).kind == Tok::kString) {
      take();
      const Token& s = take();
      auto e = make(ExprKind::kCast, p);
      e->args.push_back(literal(Value::text(s.text), s.pos));
      e->type.name = u;
      e->type.pos = p;
      return e;
    }
    if (u == "CURRENT_DATE" || u == "CURRENT_TIME" || u == "CURRENT_TIMESTAMP") {
      take();
      auto e = make(ExprKind::kCurrent, p);
      e->name = u;
      return e;
    }
    if (u == "EXISTS") {
      take();
      expect_sym("(");
      return subquery_expr(ExprKind::kExists, p);
    }
    if (u == "NOT" && is_kw("EXISTS", 1)) {
      take();
      take();
      expect_sym("(");
      auto e = subquery_expr(ExprKind::kExists, p);
      e->negated = true;
      return e;
    }
    if (u == "CASE") return case_expr();
    if (!is_sym("(", 1)) {
      if (reserved(u)) fail("an expression");
      return column_ref();
    }
    take();
    take();  // name (
    if (u == "CAST") {
      auto e = make(ExprKind::kCast, p);
      e->args.push_back(expr());
      expect_kw("AS");
      e->type = type_name();
      expect_sym(")");
      return e;
    }
    if (u == "EXTRACT") {
      auto e = make(ExprKind::kExtract, p);
      if (peek().kind != Tok::kIdent) fail("YEAR, MONTH, DAY, HOUR, MINUTE or SECOND");
      e->name = upper(take().text);
      expect_kw("FROM");
      e->args.push_back(expr());
      expect_sym(")");
      return e;
    }
    if (u == "SUBSTRING") {
      auto e = make(ExprKind::kSubstring, p);
      e->args.push_back(expr());
      if (accept_kw("FROM") || accept_sym(",")) {
        e->args.push_back(expr());
        if (accept_kw("FOR") || accept_sym(",")) e->args.push_back(expr());
      }
      expect_sym(")");
      return e;
    }
    if (u == "TRIM") {
      auto e = make(ExprKind::kTrim, p);
      e->name = "BOTH";
      if (is_kw("LEADING") || is_kw("TRAILING") || is_kw("BOTH")) e->name = upper(take().text);
      ExprPtr first;
      if (!is_kw("FROM")) first = expr();
      if (accept_kw("FROM")) {
        e->args.push_back(expr());
        if (first) e->args.push_back(std::move(first));
      } else {
        if (!first) fail("an expression");
        e->args.push_back(std::move(first));
      }
      expect_sym(")");
      return e;
    }
    auto e = make(ExprKind::kFunction, p);
    e->name = u;
    if (accept_sym("*")) {
      e->star = true;
    } else if (!is_sym(")")) {
      if (accept_kw("DISTINCT"))
        e->distinct = true;
      else
        accept_kw("ALL");
      do e->args.push_back(expr());
      while (accept_sym(","));
    }
    expect_sym(")");
    return e;
  }

  ExprPtr column_ref() {
    auto e = make(ExprKind::kColumn, peek().pos);
    e->name = take().text;
    if (is_sym(".") && (peek(1).kind == Tok::kIdent || peek(1).kind == Tok::kQuoted)) {
      take();
      e->qualifier = std::move(e->name);
      e->name = take().text;
    }
    return e;
  }

  ExprPtr case_expr() {
    auto e = make(ExprKind::kCase, take().pos);
    if (!is_kw("WHEN")) {
      e->has_operand = true;
      e->args.push_back(expr());
    }
    if (!is_kw("WHEN")) fail("WHEN");
    while (accept_kw("WHEN")) {
      e->args.push_back(expr());
      expect_kw("THEN");
      e->args.push_back(expr());
    }
    if (accept_kw("ELSE")) {
      e->has_else = true;
      e->args.push_back(expr());
    }
    expect_kw("END");
    return e;
  }

  // ---- other statements
  std::vector<std::string> name_list() {
    std::vector<std::string> out;
    expect_sym("(");
    do out.push_back(name("a column name"));
    while (accept_sym(","));
    expect_sym(")");
    return out;
  }

  void insert(Statement& st) {
    st.kind = Statement::Kind::kInsert;
    expect_kw("INTO");
    table_name(st);
    if (is_sym("(") && !is_kw("SELECT", 1)) st.columns = name_list();
    if (accept_kw("VALUES")) {
      do {
        expect_sym("(");
        std::vector<ExprPtr> row;
        do row.push_back(expr());
        while (accept_sym(","));
        expect_sym(")");
        st.rows.push_back(std::move(row));
      } while (accept_sym(","));
    } else if (is_kw("SELECT") || is_sym("(")) {
      st.select = query();
    } else {
      fail("VALUES or SELECT");
    }
  }

  void update(Statement& st) {
    st.kind = Statement::Kind::kUpdate;
    table_name(st);
    accept_kw("AS");
    if (!is_kw("SET")) name("SET");  // a correlation name is accepted and ignored
    expect_kw("SET");
    do {
      std::string col = name("a column name");
      if (accept_sym(".")) col = name("a column name");
      expect_sym("=");
      st.sets.emplace_back(col, expr());
    } while (accept_sym(","));
    if (accept_kw("WHERE")) st.where = expr();
  }

  ColumnDef column_def() {
    ColumnDef d;
    d.pos = peek().pos;
    d.name = name("a column name");
    d.type = type_name();
    for (;;) {
      if (accept_kw("PRIMARY")) {
        expect_kw("KEY");
        d.primary_key = true;
      } else if (accept_kw("UNIQUE")) {
        d.unique = true;
      } else if (accept_kw("NOT")) {
        expect_kw("NULL");
      } else if (accept_kw("NULL")) {
      } else {
        return d;
      }
    }
  }

  void create(Statement& st) {
    if (accept_kw("TABLE")) {
      st.kind = Statement::Kind::kCreateTable;
      table_name(st);
      expect_sym("(");
      do {
        if (accept_kw("PRIMARY")) {
          expect_kw("KEY");
          st.primary_key = name_list();
        } else if (accept_kw("UNIQUE")) {
          st.unique_keys.push_back(name_list());
        } else {
          st.defs.push_back(column_def());
        }
      } while (accept_sym(","));
      expect_sym(")");
      // The kind of file to make: LEVEL 4, LEVEL 'FOXPRO', CODEPAGE 866, CODEPAGE 'cp1251'.
      for (;;) {
        std::string* to = accept_kw("LEVEL")      ? &st.level
                          : accept_kw("CODEPAGE") ? &st.codepage
                                                  : nullptr;
        if (!to) break;
        const Token& t = peek();
        if (t.kind != Tok::kInteger && t.kind != Tok::kDecimal && t.kind != Tok::kString &&
            t.kind != Tok::kIdent)
          fail(to == &st.level ? "a table level" : "a code page");
        *to = take().text;
      }
      return;
    }
    st.kind = Statement::Kind::kCreateIndex;
    st.unique = accept_kw("UNIQUE");
    expect_kw("INDEX");
    st.index = name("an index name");
    expect_kw("ON");
    table_name(st);
    expect_sym("(");
    do {
      st.columns.push_back(name("a column name"));
      bool desc = accept_kw("DESC");
      if (!desc) accept_kw("ASC");
      if (st.columns.size() == 1) st.descending = desc;
      st.column_descending.push_back(desc);
    } while (accept_sym(","));
    expect_sym(")");
  }

  void drop(Statement& st) {
    if (accept_kw("TABLE")) {
      st.kind = Statement::Kind::kDropTable;
      if (is_kw("IF") && is_kw("EXISTS", 1)) {
        take();
        take();
        st.if_exists = true;
      }
      table_name(st);
      return;
    }
    expect_kw("INDEX");
    st.kind = Statement::Kind::kDropIndex;
    st.table_pos = peek().pos;
    std::string first = table_ref_name();
    if (accept_sym(".")) {
      st.table = first;
      st.index = name("an index name");
    } else {
      st.index = first;  // no table: looked up among the directory's tables
    }
  }

  void alter(Statement& st) {
    st.kind = Statement::Kind::kAlterTable;
    expect_kw("TABLE");
    table_name(st);
    do {
      if (accept_kw("ADD")) {
        accept_kw("COLUMN");
        st.defs.push_back(column_def());
      } else if (accept_kw("DROP")) {
        accept_kw("COLUMN");
        ColumnDef d;
        d.pos = peek().pos;
        d.name = name("a column name");
        d.drop = true;
        st.defs.push_back(std::move(d));
      } else {
        fail("ADD or DROP");
      }
    } while (accept_sym(","));
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  int depth_ = 0;  // levels of recursion entered (Nest)
};

}  // namespace

Statement parse(std::string_view sql) {
  return Parser(tokenize(sql)).statement();
}

}  // namespace tessaly::sql
