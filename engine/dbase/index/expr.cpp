/*
 * Compiles the text of a dBASE index expression into a tree and evaluates that tree against raw
 * table records. Expr::compile runs a recursive-descent Parser, which settles the type and length
 * of each node as it builds it and throws on anything it can't type or find in the table layout.
 * Evaluation then walks the tree recursively: leaves return constants or decode field bytes, and
 * inner nodes combine the results. Since the parser has already checked operand types and counts,
 * eval() indexes its operands without checking again. Dates travel as Julian day numbers, with 0
 * meaning blank.
 */
#include "dbase/index/expr.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/byte_order.h"
#include "dbase/field_codec.h"
#include "dbase/header.h"
#include "tessaly/error.h"
#include "tessaly/value.h"

namespace tessaly::dbase::index {

// Changes only the bytes a to z and ignores the locale, so accented or multi-byte characters pass
// through as they are. It serves both UPPER() and the case-insensitive matching of field and
// function names.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

int32_t julian_from_civil(int y, int m, int d) {
  // Ties the calendar library's day count to Julian day numbers through one known pair, 2000-01-01
  // = 2451545, so the code doesn't depend on which epoch the library uses. 2000-01-02 therefore
  // gives 2451546.
  static const int32_t shift = 2451545 - cal::days_from_civil(2000, 1, 1);
  return cal::days_from_civil(y, m, d) + shift;
}

void civil_from_julian(int32_t jd, int* y, int* m, int* d) {
  // Must be the same shift as in julian_from_civil, or dates would not survive the round trip.
  static const int32_t shift = 2451545 - cal::days_from_civil(2000, 1, 1);
  cal::civil_from_days(jd - shift, y, m, d);
}

namespace {

// Strips NUL bytes as well as blanks from the end, while ltrim removes blanks only.
std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

std::string ltrim(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// dBASE STR(): right-aligned in `len` characters, rounded to `dec` decimals, stars on overflow.
std::string str_of(double v, int len, int dec) {
  if (len < 1) len = 1;
  if (len > 255) len = 255;
  if (dec < 0) dec = 0;
  // Leaves room for a leading digit and the point: with len 5 and dec 4, dec drops to 3, so 0.1234
  // still fits as "0.123".
  if (dec > 0 && dec > len - 2) dec = std::max(0, len - 2);
  char buf[400];
  // A huge value can need more than 400 characters. snprintf then cuts it at 399, which is still
  // over the 255 limit on len, so the result becomes stars as it should.
  std::snprintf(buf, sizeof buf, "%.*f", dec, v);
  std::string s = buf;
  // A small negative can round to zero and keep its sign: -0.004 with 2 decimals prints as
  // "-0.00". Dropping the minus gives it the same text as a real zero.
  if (s == "-0" || s.find_first_not_of("-0.") == std::string::npos) {
    if (s[0] == '-') s.erase(0, 1);
  }
  if (static_cast<int>(s.size()) > len) return std::string(static_cast<size_t>(len), '*');
  return std::string(static_cast<size_t>(len) - s.size(), ' ') + s;
}

std::string dtos(int32_t jd) {
  // A blank date becomes eight blanks, which sort ahead of digits and keep the same width as a
  // real date such as "20000101".
  if (jd == 0) return std::string(8, ' ');
  int y, m, d;
  civil_from_julian(jd, &y, &m, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
  return buf;
}

enum class Op {
  kField,
  kConst,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kNeg,
  kEq,
  kExactEq,
  kNe,
  kLt,
  kGt,
  kLe,
  kGe,
  kContains,
  kAnd,
  kOr,
  kNot,
  kUpper,
  kLower,
  kDtos,
  kStr,
  kSubstr,
  kLeft,
  kRight,
  kRtrim,
  kLtrim,
  kAlltrim,
  kIif,
  kYear,
  kMonth,
  kDay,
  kVal,
  kDeleted,
};

// One compiled node: the operation, its operands, and its static type and length.
class ExprNode : public Expr {
 public:
  // Selects the case in eval(), and with it how many entries of args are used and what they mean.
  Op op = Op::kConst;
  // Result type: C text, N number, D date, L logical. Numeric field types such as I, B, Y and T
  // all become N.
  char t = 'C';
  // Length of the result as worked out at compile time. For text it is an upper limit, since the
  // trimming functions can return less; numbers carry 0.
  size_t len = 0;
  XValue value;  // kConst
  // Not owned: points into the fields of the TableLayout the expression was compiled against.
  const FieldLayout* field = nullptr;
  bool level7 = false;  // dBASE 7 table: I and + fields big-endian with the sign bit flipped
  std::vector<std::unique_ptr<ExprNode>> args;

  char type() const override { return t; }
  size_t length() const override { return len; }
  XValue eval(std::string_view record) const override;
  // Non-null only when the whole expression is a single field. Parentheses add no node, so
  // "(NAME)" counts as a bare field too.
  const FieldLayout* bare_field() const override { return op == Op::kField ? field : nullptr; }

 private:
  XValue read_field(std::string_view record) const;
  double num(size_t i, std::string_view r) const { return args[i]->eval(r).number; }
  int compare(std::string_view r, bool exact) const;
};

// Decodes one field from the record bytes. If the field reaches past the end of the record, raw
// stays empty and each case falls back to its blank value: spaces for text, 0 for numbers, false
// for logicals.
XValue ExprNode::read_field(std::string_view record) const {
  XValue v;
  v.type = t;
  v.field_type = field->type;
  std::string_view raw;
  if (field->offset + field->length <= record.size()) {
    raw = record.substr(field->offset, field->length);
  }
  switch (field->type) {
    case 'C':
      v.text = std::string(raw);
      // Pads to the full field width, so a field missing from a short record reads as all blanks.
      v.text.resize(field->length, ' ');
      break;
    case 'N':
    case 'F': {
      std::string s = ltrim(rtrim(std::string(raw)));
      char* end = nullptr;
      v.number = s.empty() ? 0 : std::strtod(s.c_str(), &end);
      // exact is set only when the whole trimmed text parsed as a number, and only then is that
      // text kept. " 12.50" gives 12.5 with the text "12.50"; a field filled with stars gives 0
      // and is not exact.
      v.exact = !s.empty() && end && *end == '\0';
      if (v.exact) v.text = s;
      break;
    }
    case 'I':
    case '+': {
      int32_t x = 0;
      if (raw.size() == 4) {
        uint32_t u = 0;
        if (level7) {
          // Undoes the flipped sign bit: bytes 80 00 00 05 become 5, and 7F FF FF FF becomes -1.
          u = get_be32(raw.data()) ^ 0x80000000u;
        } else {
          u = get_le32(raw.data());
        }
        x = static_cast<int32_t>(u);
      }
      v.number = x;
      break;
    }
    case 'B':
      if (raw.size() == 8) std::memcpy(&v.number, raw.data(), 8);
      break;
    case 'O':  // dBASE 7 only
      if (raw.size() == 8) v.number = level7_double_of(raw.data());
      break;
    // Timestamps key as numbers that order as they do: dBASE 7's stored milliseconds, and
    // Visual FoxPro's day number with the time as its fraction. Blank ones are 0, first.
    case '@':
      if (raw.size() == 8) {
        uint64_t bits = get_be64(raw.data());
        std::memcpy(&v.number, &bits, 8);
        // A NaN would be neither less nor greater than any number, so compare() would call it
        // equal to all of them. Non-finite values become 0 instead.
        if (!std::isfinite(v.number)) v.number = 0;
      }
      break;
    case 'T':
      if (raw.size() == 8) {
        auto le32 = [&](size_t at) { return static_cast<int32_t>(get_le32(raw.data() + at)); };
        // The first four bytes are the day and the next four the milliseconds since midnight:
        // 2451545 and 43200000 (noon) give 2451545.5.
        v.number = le32(0) + le32(4) / 86400000.0;
      }
      break;
    case 'Y':
      if (raw.size() == 8) {
        int64_t cents;
        std::memcpy(&cents, raw.data(), 8);
        // The stored integer counts ten-thousandths, so 12500 reads as 1.25.
        v.number = static_cast<double>(cents) / 10000.0;
      }
      break;
    case 'D': {
      int y = 0, m = 0, d = 0;
      // Blank, partial or impossible dates fail one of these tests and leave julian unset, which
      // the rest of the code treats as a blank date.
      if (raw.size() == 8 && std::sscanf(std::string(raw).c_str(), "%4d%2d%2d", &y, &m, &d) == 3 &&
          cal::valid_date(y, m, d)) {
        v.julian = julian_from_civil(y, m, d);
      }
      break;
    }
    case 'L':
      // strchr also matches the terminating NUL of its search string, so without the last test a
      // zero byte would read as true.
      v.logical = !raw.empty() && std::strchr("TtYy", raw[0]) != nullptr && raw[0] != '\0';
      break;
  }
  return v;
}

// Returns a negative, zero or positive result, as strcmp does. The parser has made sure both sides
// share a type, so looking at the left one is enough.
int ExprNode::compare(std::string_view r, bool exact) const {
  XValue a = args[0]->eval(r), b = args[1]->eval(r);
  switch (a.type) {
    case 'C': {
      std::string x = a.text, y = b.text;
      // Cuts the left side to the length of the right, so "SMITH" = "SM" holds but "SM" = "SMITH"
      // does not. The cut applies to the ordering operators as well: "SMITH" > "SM" is false.
      if (!exact && y.size() < x.size()) x.resize(y.size());  // SET EXACT OFF
      if (exact) {
        x = rtrim(x);
        y = rtrim(y);
      }
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 'N':
      return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
    case 'D':
      return a.julian < b.julian ? -1 : (a.julian > b.julian ? 1 : 0);
    default:
      return static_cast<int>(a.logical) - static_cast<int>(b.logical);
  }
}

XValue ExprNode::eval(std::string_view r) const {
  XValue v;
  v.type = t;
  auto text = [&](size_t i) { return args[i]->eval(r).text; };
  switch (op) {
    case Op::kField:
      return read_field(r);
    case Op::kConst:
      return value;
    case Op::kAdd:
    case Op::kSub:
      if (t == 'C') {
        std::string a = text(0), b = text(1);
        if (op == Op::kAdd) {
          v.text = a + b;
        } else {  // "-" moves the left side's trailing blanks to the end
          std::string trimmed = rtrim(a);
          // "AB  " - "CD" gives "ABCD  ": the total length stays the sum of both sides, which is
          // what parse_add recorded.
          v.text = trimmed + b + std::string(a.size() - trimmed.size(), ' ');
        }
      } else if (t == 'D') {
        XValue a = args[0]->eval(r), b = args[1]->eval(r);
        // The date may stand on either side of "+", so the number is taken from whichever operand
        // is not the date.
        double delta = (a.type == 'D' ? b.number : a.number);
        int32_t base = a.type == 'D' ? a.julian : b.julian;
        // A blank date stays blank whatever is added to it. Fractions of a day are cut off by the
        // cast.
        v.julian = base == 0 ? 0 : base + static_cast<int32_t>(op == Op::kAdd ? delta : -delta);
      } else if (args[0]->t == 'D') {  // date - date
        v.number = args[0]->eval(r).julian - args[1]->eval(r).julian;
      } else {
        v.number = op == Op::kAdd ? num(0, r) + num(1, r) : num(0, r) - num(1, r);
      }
      return v;
    case Op::kMul:
      v.number = num(0, r) * num(1, r);
      return v;
    case Op::kDiv: {
      double d = num(1, r);
      // Division by zero gives 0 rather than infinity, so the result stays usable in comparisons.
      v.number = d == 0 ? 0 : num(0, r) / d;
      return v;
    }
    case Op::kNeg:
      v.number = -num(0, r);
      return v;
    case Op::kEq:
      v.logical = compare(r, false) == 0;
      return v;
    case Op::kExactEq:
      v.logical = compare(r, true) == 0;
      return v;
    case Op::kNe:
      v.logical = compare(r, false) != 0;
      return v;
    case Op::kLt:
      v.logical = compare(r, false) < 0;
      return v;
    case Op::kGt:
      v.logical = compare(r, false) > 0;
      return v;
    case Op::kLe:
      v.logical = compare(r, false) <= 0;
      return v;
    case Op::kGe:
      v.logical = compare(r, false) >= 0;
      return v;
    case Op::kContains:
      // The left operand is the text looked for and the right one the text searched: "BC" $ "ABCD"
      // is true.
      v.logical = text(1).find(text(0)) != std::string::npos;
      return v;
    case Op::kAnd:
      v.logical = args[0]->eval(r).logical && args[1]->eval(r).logical;
      return v;
    case Op::kOr:
      v.logical = args[0]->eval(r).logical || args[1]->eval(r).logical;
      return v;
    case Op::kNot:
      v.logical = !args[0]->eval(r).logical;
      return v;
    case Op::kUpper:
      v.text = upper_ascii(text(0));
      return v;
    case Op::kLower:
      v.text = text(0);
      for (char& c : v.text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return v;
    case Op::kDtos:
      v.text = dtos(args[0]->eval(r).julian);
      return v;
    case Op::kStr: {
      // The default width of 10 must match the one call() uses for the node's length.
      int width = args.size() > 1 ? static_cast<int>(num(1, r)) : 10;
      int dec = args.size() > 2 ? static_cast<int>(num(2, r)) : 0;
      v.text = str_of(num(0, r), width, dec);
      return v;
    }
    case Op::kSubstr:
    case Op::kLeft:
    case Op::kRight: {
      std::string s = text(0);
      long start = 1, count = static_cast<long>(s.size());
      if (op == Op::kSubstr) {
        start = static_cast<long>(num(1, r));
        count = args.size() > 2 ? static_cast<long>(num(2, r)) : static_cast<long>(s.size());
      } else if (op == Op::kLeft) {
        count = static_cast<long>(num(1, r));
      } else {
        count = static_cast<long>(num(1, r));
        // Turns RIGHT into a 1-based start: 3 characters of a 5-character text start at 3. Asking
        // for 8 gives -2, which is raised to 1 below, so the whole text comes back.
        start = static_cast<long>(s.size()) - count + 1;
      }
      if (start < 1) start = 1;
      if (count < 0) count = 0;
      // A start beyond the end yields empty text. The check must come before substr, which throws
      // when its position is past the end.
      if (static_cast<size_t>(start) > s.size()) return v;
      v.text = s.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count));
      return v;
    }
    case Op::kRtrim:
      v.text = rtrim(text(0));
      return v;
    case Op::kLtrim:
      v.text = ltrim(text(0));
      return v;
    case Op::kAlltrim:
      v.text = ltrim(rtrim(text(0)));
      return v;
    case Op::kIif: {
      XValue x = args[0]->eval(r).logical ? args[1]->eval(r) : args[2]->eval(r);
      // Pads the shorter branch, so both outcomes have the same width: IIF(x, "A", "BCD") gives "A
      // " or "BCD".
      if (t == 'C') x.text.resize(len, ' ');
      // A branch that is a plain field brings along the field type set by read_field; the result
      // of IIF is no longer that field.
      x.field_type = 0;
      return x;
    }
    case Op::kYear:
    case Op::kMonth:
    case Op::kDay: {
      int32_t jd = args[0]->eval(r).julian;
      int y = 0, m = 0, d = 0;
      // A blank date gives 0 for year, month and day instead of being converted as day number 0.
      if (jd != 0) civil_from_julian(jd, &y, &m, &d);
      v.number = op == Op::kYear ? y : (op == Op::kMonth ? m : d);
      return v;
    }
    case Op::kVal: {
      std::string s = ltrim(text(0));
      // Reads as much of a number as the text starts with: "12AB" gives 12, and text without a
      // leading number gives 0.
      v.number = std::strtod(s.c_str(), nullptr);
      return v;
    }
    case Op::kDeleted:
      // The first byte of a record is its deletion flag, so the record passed to eval() must
      // include it.
      v.logical = !r.empty() && r[0] == '*';
      return v;
  }
  return v;
}

// Recursive-descent parser over the expression text.
class Parser {
 public:
  Parser(std::string_view src, const TableLayout& layout) : s_(src), layout_(layout) {}

  std::unique_ptr<ExprNode> parse() {
    auto n = parse_or();
    skip();
    // Rejects leftovers that no rule consumed, such as a second operand with no operator before
    // it.
    if (pos_ != s_.size()) fail("unexpected \"" + std::string(s_.substr(pos_)) + "\"");
    return n;
  }

 private:
  // Being noreturn lets callers end on fail() without returning a value.
  [[noreturn]] void fail(const std::string& what) const {
    throw Error(ErrorCode::kUnsupported, "index expression \"" + std::string(s_) + "\": " + what);
  }
  void skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // Consumes `tok` (case-insensitive) when it comes next.
  bool eat(std::string_view tok) {
    skip();
    if (s_.size() - pos_ < tok.size()) return false;
    for (size_t i = 0; i < tok.size(); ++i) {
      // Only the source character is upper-cased, so tok must be given in upper case. On a
      // mismatch pos_ has moved past blanks only, and the caller can try another token.
      if (std::toupper(static_cast<unsigned char>(s_[pos_ + i])) != tok[i]) return false;
    }
    pos_ += tok.size();
    return true;
  }
  static std::unique_ptr<ExprNode> make(Op op, char t, size_t len) {
    auto n = std::make_unique<ExprNode>();
    n->op = op;
    n->t = t;
    n->len = len;
    return n;
  }
  std::unique_ptr<ExprNode> binary(Op op, char t, size_t len, std::unique_ptr<ExprNode> a,
                                   std::unique_ptr<ExprNode> b) {
    auto n = make(op, t, len);
    n->args.push_back(std::move(a));
    n->args.push_back(std::move(b));
    return n;
  }
  void need(const ExprNode& n, char t, const char* where) const {
    if (n.t != t) fail(std::string("wrong operand type for ") + where);
  }

  // Lowest precedence level. From here each level calls the next tighter one: and, not,
  // comparison, add, multiply, unary, primary.
  std::unique_ptr<ExprNode> parse_or() {
    auto l = parse_and();
    while (eat(".OR.")) {
      auto r = parse_and();
      need(*l, 'L', ".OR.");
      need(*r, 'L', ".OR.");
      l = binary(Op::kOr, 'L', 1, std::move(l), std::move(r));
    }
    return l;
  }
  std::unique_ptr<ExprNode> parse_and() {
    auto l = parse_not();
    while (eat(".AND.")) {
      auto r = parse_not();
      need(*l, 'L', ".AND.");
      need(*r, 'L', ".AND.");
      l = binary(Op::kAnd, 'L', 1, std::move(l), std::move(r));
    }
    return l;
  }
  // Binds looser than comparisons, so .NOT. A = B negates the whole comparison.
  std::unique_ptr<ExprNode> parse_not() {
    if (eat(".NOT.") || (peek_bang() && eat("!"))) {
      auto a = parse_not();
      need(*a, 'L', ".NOT.");
      auto n = make(Op::kNot, 'L', 1);
      n->args.push_back(std::move(a));
      return n;
    }
    return parse_cmp();
  }
  // Keeps a "!" that begins "!=" from being taken as a negation.
  bool peek_bang() {
    skip();
    return pos_ + 1 <= s_.size() && s_[pos_] == '!' &&
           (pos_ + 1 == s_.size() || s_[pos_ + 1] != '=');
  }
  std::unique_ptr<ExprNode> parse_cmp() {
    // Longer operators must come before their own prefixes: if "<" were tried first, "<=" would
    // leave a stray "=". Only one comparison is taken per level, so A = B = C ends in an error
    // from parse().
    auto l = parse_add();
    static const std::pair<const char*, Op> ops[] = {
        {"==", Op::kExactEq}, {"<>", Op::kNe},     {"!=", Op::kNe}, {"<=", Op::kLe},
        {">=", Op::kGe},      {"=", Op::kEq},      {"#", Op::kNe},  {"<", Op::kLt},
        {">", Op::kGt},       {"$", Op::kContains}};
    for (const auto& [tok, op] : ops) {
      if (eat(tok)) {
        auto r = parse_add();
        if (op == Op::kContains) {
          need(*l, 'C', "$");
        }
        need(*r, l->t, tok);
        return binary(op, 'L', 1, std::move(l), std::move(r));
      }
    }
    return l;
  }
  std::unique_ptr<ExprNode> parse_add() {
    auto l = parse_mul();
    for (;;) {
      Op op;
      if (eat("+")) {
        op = Op::kAdd;
      } else if (eat("-")) {
        op = Op::kSub;
      } else {
        return l;
      }
      auto r = parse_mul();
      char t;
      size_t len = 0;
      if (l->t == 'C' && r->t == 'C') {
        t = 'C';
        // The length is the sum for "-" too, because that operator moves blanks without removing
        // them.
        len = l->len + r->len;
      } else if (l->t == 'D' && r->t == 'N') {
        t = 'D';
        len = 8;
      } else if (l->t == 'N' && r->t == 'D' && op == Op::kAdd) {
        t = 'D';
        len = 8;
      } else if (l->t == 'D' && r->t == 'D' && op == Op::kSub) {
        t = 'N';
      } else if (l->t == 'N' && r->t == 'N') {
        t = 'N';
      } else {
        fail("\"+\"/\"-\" between values of different types");
      }
      // Makes the result the new left operand, so A - B - C groups as (A - B) - C.
      l = binary(op, t, len, std::move(l), std::move(r));
    }
  }
  std::unique_ptr<ExprNode> parse_mul() {
    auto l = parse_unary();
    for (;;) {
      Op op;
      if (eat("*")) {
        op = Op::kMul;
      } else if (eat("/")) {
        op = Op::kDiv;
      } else {
        return l;
      }
      auto r = parse_unary();
      need(*l, 'N', "*,/");
      need(*r, 'N', "*,/");
      l = binary(op, 'N', 0, std::move(l), std::move(r));
    }
  }
  std::unique_ptr<ExprNode> parse_unary() {
    if (eat("-")) {
      auto a = parse_unary();
      need(*a, 'N', "unary -");
      auto n = make(Op::kNeg, 'N', 0);
      n->args.push_back(std::move(a));
      return n;
    }
    if (eat("+")) return parse_unary();
    return parse_primary();
  }

  // Accepts only a literal number, since the key length has to be known at compile time. 5+5 or -3
  // is refused because it parses to an operator node.
  double const_number(const ExprNode& n, const char* fn) const {
    if (n.op != Op::kConst || n.t != 'N') fail(std::string(fn) + " needs a constant length");
    return n.value.number;
  }

  std::unique_ptr<ExprNode> parse_primary() {
    skip();
    if (pos_ >= s_.size()) fail("unexpected end");
    char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      auto n = parse_or();
      if (!eat(")")) fail("missing \")\"");
      return n;
    }
    if (c == '"' || c == '\'' || c == '[') {
      // There are no escapes: the first matching closer ends the string, and a quote of another
      // kind can appear inside.
      char close = c == '[' ? ']' : c;
      size_t end = s_.find(close, pos_ + 1);
      if (end == std::string_view::npos) fail("unterminated string");
      auto n = make(Op::kConst, 'C', end - pos_ - 1);
      n->value.type = 'C';
      n->value.text = std::string(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return n;
    }
    // Must be tested before numbers, which may also start with a point.
    if (eat(".T.") || eat(".F.")) {
      auto n = make(Op::kConst, 'L', 1);
      n->value.type = 'L';
      // pos_ now stands just after the closing point, so the letter is two characters back.
      n->value.logical = std::toupper(static_cast<unsigned char>(s_[pos_ - 2])) == 'T';
      return n;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      size_t start = pos_;
      while (pos_ < s_.size() &&
             (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.'))
        ++pos_;
      auto n = make(Op::kConst, 'N', 0);
      n->value.type = 'N';
      n->value.number = std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr);
      return n;
    }
    if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_')) {
      fail(std::string("unexpected \"") + c + "\"");
    }
    size_t start = pos_;
    while (pos_ < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
      ++pos_;
    std::string name = upper_ascii(std::string(s_.substr(start, pos_ - start)));
    // Tested here, before control returns to parse_add, which would take the "-" for a
    // subtraction.
    if (eat("->")) return parse_primary();  // alias->field: the table is the only one
    if (eat("(")) return call(name);
    for (const auto& f : layout_.fields) {
      if (upper_ascii(f.name) == name && !f.hidden) return field_node(f);
    }
    // Tables of a Visual FoxPro database keep long field names in the database container;
    // the table itself holds their first 10 characters.
    if (name.size() > 10 && layout_.version >= 0x30 && layout_.version <= 0x32) {
      // Looks for the shortened name: CUSTOMER_NAME is matched against CUSTOMER_N.
      const FieldLayout* match = nullptr;
      for (const auto& f : layout_.fields)
        if (upper_ascii(f.name) == name.substr(0, 10) && !f.hidden) match = &f;
      if (match) return field_node(*match);
    }
    fail("no field named " + name);
  }

  // Maps the stored field type to one of the four expression types and refuses the rest, so
  // read_field only meets types it can decode.
  std::unique_ptr<ExprNode> field_node(const FieldLayout& f) {
    char t;
    switch (f.type) {
      case 'C':
        t = 'C';
        break;
      case 'N':
      case 'F':
      case 'I':
      case '+':
      case 'B':
      case 'O':
      case 'Y':
      case '@':
      case 'T':
        t = 'N';
        break;
      case 'D':
        t = 'D';
        break;
      case 'L':
        t = 'L';
        break;
      default:
        fail("field " + f.name + " of type " + f.type + " cannot be part of a key");
    }
    auto n = make(Op::kField, t, t == 'C' ? f.length : (t == 'D' ? 8 : (t == 'L' ? 1 : 0)));
    n->field = &f;
    n->level7 = is_level7(layout_.version);
    return n;
  }

  // Expects the opening parenthesis to be consumed already, and consumes the closing one.
  std::vector<std::unique_ptr<ExprNode>> arguments() {
    std::vector<std::unique_ptr<ExprNode>> out;
    if (eat(")")) return out;
    for (;;) {
      out.push_back(parse_or());
      if (eat(")")) return out;
      if (!eat(",")) fail("expected \",\" or \")\"");
    }
  }

  std::unique_ptr<ExprNode> call(const std::string& fn) {
    auto args = arguments();
    auto arity = [&](size_t lo, size_t hi) {
      if (args.size() < lo || args.size() > hi) fail("wrong number of arguments to " + fn);
    };
    // Moves args into the new node, so arity and type checks have to come first. A length read
    // from args[0] in the call itself is fine, as it is evaluated before the move.
    auto with = [&](Op op, char t, size_t len) {
      auto n = make(op, t, len);
      n->args = std::move(args);
      return n;
    };
    if (fn == "UPPER" || fn == "LOWER") {
      arity(1, 1);
      need(*args[0], 'C', fn.c_str());
      return with(fn == "UPPER" ? Op::kUpper : Op::kLower, 'C', args[0]->len);
    }
    if (fn == "DTOS") {
      arity(1, 1);
      need(*args[0], 'D', "DTOS");
      return with(Op::kDtos, 'C', 8);
    }
    if (fn == "STR") {
      arity(1, 3);
      need(*args[0], 'N', "STR");
      size_t width = args.size() > 1 ? static_cast<size_t>(const_number(*args[1], "STR")) : 10;
      // Called only for its check; the number of decimals doesn't change the width.
      if (args.size() > 2) const_number(*args[2], "STR");
      return with(Op::kStr, 'C', width);
    }
    if (fn == "SUBSTR" || fn == "LEFT" || fn == "RIGHT") {
      bool sub = fn == "SUBSTR";
      arity(2, sub ? 3 : 2);
      need(*args[0], 'C', fn.c_str());
      size_t len = args[0]->len;
      if (sub) {
        long start = static_cast<long>(const_number(*args[1], "SUBSTR"));
        // Characters left from the start position: for a length of 10 and a start of 4 that is 7,
        // so a count of 20 is cut to 7. A start of 12 gives -1, which becomes a length of 0.
        long avail = static_cast<long>(len) - std::max(1L, start) + 1;
        long count = args.size() > 2 ? static_cast<long>(const_number(*args[2], "SUBSTR")) : avail;
        len = static_cast<size_t>(std::max(0L, std::min(count, avail)));
      } else {
        len = std::min(len, static_cast<size_t>(std::max(0.0, const_number(*args[1], fn.c_str()))));
      }
      return with(sub ? Op::kSubstr : (fn == "LEFT" ? Op::kLeft : Op::kRight), 'C', len);
    }
    if (fn == "TRIM" || fn == "RTRIM" || fn == "LTRIM" || fn == "ALLTRIM") {
      arity(1, 1);
      need(*args[0], 'C', fn.c_str());
      Op op = fn == "LTRIM" ? Op::kLtrim : (fn == "ALLTRIM" ? Op::kAlltrim : Op::kRtrim);
      // Trimming keeps the operand's length, because how much goes is known only per record.
      return with(op, 'C', args[0]->len);
    }
    if (fn == "IIF") {
      arity(3, 3);
      need(*args[0], 'L', "IIF");
      need(*args[2], args[1]->t, "IIF");
      char t = args[1]->t;
      // The longer branch sets the length, and eval() pads the shorter one to it.
      size_t len = std::max(args[1]->len, args[2]->len);
      return with(Op::kIif, t, len);
    }
    if (fn == "YEAR" || fn == "MONTH" || fn == "DAY") {
      arity(1, 1);
      need(*args[0], 'D', fn.c_str());
      return with(fn == "YEAR" ? Op::kYear : (fn == "MONTH" ? Op::kMonth : Op::kDay), 'N', 0);
    }
    if (fn == "VAL") {
      arity(1, 1);
      need(*args[0], 'C', "VAL");
      return with(Op::kVal, 'N', 0);
    }
    if (fn == "DELETED") {
      arity(0, 0);
      return with(Op::kDeleted, 'L', 1);
    }
    fail("function " + fn + "() is not supported");
  }

  std::string_view s_;
  const TableLayout& layout_;
  size_t pos_ = 0;
};

}  // namespace

// Throws an Error of kind kUnsupported when the text can't be compiled. The source may be
// discarded afterwards, since literals are copied, but the layout and its fields must outlive the
// result, whose field nodes point into them.
std::unique_ptr<Expr> Expr::compile(std::string_view source, const TableLayout& layout) {
  Parser p(source, layout);
  return p.parse();
}

}  // namespace tessaly::dbase::index
