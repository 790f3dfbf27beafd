// Evaluation of compiled expressions over a frame.
#include <cmath>
#include <cstring>

#include "sql/plan/node.h"
#include "sql/plan/stream.h"
#include "tessaly/error.h"

namespace tessaly::sql {
namespace {

// Walks a compiled expression tree against a frame of current rows. eval returns a value by
// reference, while test gives the same answer for conditions as an int: 1 true, 0 false, -1
// unknown (SQL NULL). The two call each other, so logical nodes pass truth up as plain ints and
// build a Value just where one is wanted. Computed results live in the node's own tmp slot, which
// the next evaluation of that node overwrites: copy a result that must last longer, and do not run
// one tree from two threads at once. Arithmetic picks integer, double, decimal or date rules from
// the operand kinds, and failures throw an Error.
[[noreturn]] void type_error(const Node& n, const Value& a, const Value& b, const char* op) {
  throw Error(ErrorCode::kInvalid, std::string("cannot apply ") + op + " to " +
                                       kind_text(a.kind()) + " and " + kind_text(b.kind()) +
                                       " at line " + std::to_string(n.pos.line) + ", column " +
                                       std::to_string(n.pos.column));
}

[[noreturn]] void overflow_error(const Node& n, const Value& a, const Value& b) {
  throw Error(ErrorCode::kInvalid, "numeric overflow at line " + std::to_string(n.pos.line) +
                                       ", column " + std::to_string(n.pos.column) + ": " +
                                       excerpt(a.to_string()) + " " + op_text(n.op) + " " +
                                       excerpt(b.to_string()) + " needs more than " +
                                       std::to_string(Decimal::kMaxDigits) + " digits");
}

// Integers that leave 64 bits carry on exactly as whole decimals (the product of two 64-bit
// integers needs at most 38 digits).
void int_arith(const Node& n, int64_t a, int64_t b, Value& out) {
  int64_t r;
  switch (n.op) {
    case Op::kAdd:
      // The builtin reports overflow and leaves a wrapped value in r, so the sum is computed again
      // in 128 bits. 9223372036854775807 + 1 thus becomes the decimal 9223372036854775808 with
      // scale 0.
      if (__builtin_add_overflow(a, b, &r))
        out = Value::decimal(Decimal{static_cast<__int128>(a) + b, 0});
      else
        out = Value::integer(r);
      return;
    case Op::kSub:
      if (__builtin_sub_overflow(a, b, &r))
        out = Value::decimal(Decimal{static_cast<__int128>(a) - b, 0});
      else
        out = Value::integer(r);
      return;
    case Op::kMul:
      if (__builtin_mul_overflow(a, b, &r))
        out = Value::decimal(Decimal{static_cast<__int128>(a) * b, 0});
      else
        out = Value::integer(r);
      return;
    case Op::kDiv:
      // Division by zero yields NULL instead of an error. The other special case is INT64_MIN /
      // -1, whose result 2^63 is one more than int64_t can hold.
      if (b == 0)
        out = Value::null();
      else if (a == INT64_MIN && b == -1)
        out = Value::decimal(Decimal{-static_cast<__int128>(a), 0});
      else
        out = Value::integer(a / b);  // truncates toward zero
      return;
    case Op::kMod:
      // A divisor of -1 is answered directly, because INT64_MIN % -1 is undefined in C++ and the
      // remainder is 0 for every dividend. Otherwise the sign follows the dividend: -7 % 3 is -1.
      if (b == 0)
        out = Value::null();
      else
        out = Value::integer(b == -1 ? 0 : a % b);
      return;
    default:
      return;
  }
}

void decimal_arith(const Node& n, const Value& va, const Value& vb, Value& out) {
  const Decimal a = va.as_decimal(), b = vb.as_decimal();
  // The larger of the two scales decides how many fraction digits the product, quotient and
  // remainder work with.
  const int s = std::max(a.scale, b.scale);
  std::optional<Decimal> r;
  switch (n.op) {
    case Op::kAdd:
      r = Decimal::add(a, b);
      break;
    case Op::kSub:
      r = Decimal::sub(a, b);
      break;
    case Op::kMul:
      r = Decimal::mul(a, b, std::max(s, 18));
      break;
    case Op::kDiv:
      // This test must come before both divisions below, since the whole-number path divides the
      // mantissas directly.
      if (b.mantissa == 0) {
        out = Value::null();
        return;
      }
      // With both scales 0, 7 / 2 gives 3. If the 7 carries scale 1, as in 7.0 / 2, the code goes
      // on to Decimal::div and asks for 1 + 4 = 5 fraction digits, giving 3.50000.
      if (a.scale == 0 && b.scale == 0) {  // whole numbers divide as integers do
        out = Value::decimal(Decimal{a.mantissa / b.mantissa, 0});
        return;
      }
      // Keep the larger scale plus four digits, rounded half away from zero.
      r = Decimal::div(a, b, std::min(s + 4, 18));
      break;
    case Op::kMod: {
      if (b.mantissa == 0) {
        out = Value::null();
        return;
      }
      // The remainder is smaller than b; only bringing a to b's scale can overflow.
      __int128 x, y;
      // For 5.5 % 2 the common scale is 1, so the mantissas become 55 and 20, and 55 % 20 = 15 is
      // read back as 1.5.
      if (__builtin_mul_overflow(a.mantissa, pow10_128(s - a.scale), &x) ||
          __builtin_mul_overflow(b.mantissa, pow10_128(s - b.scale), &y))
        overflow_error(n, va, vb);
      r = Decimal{x % y, s};
      break;
    }
    default:
      return;
  }
  // An empty r means that the Decimal operation could not represent its result. The NULL and
  // whole-number cases have already returned, so they do not reach this check.
  if (!r) overflow_error(n, va, vb);
  out = Value::decimal(*r);
}

// `date` moved by `days` (backwards when `back`), within the years 1 to 9999.
Value moved_date(const Node& n, const Value& date, const Value& days, bool back) {
  static const int32_t kLast = cal::days_from_civil(9999, 12, 31);
  const int64_t delta = back ? -days.as_int() : days.as_int();
  const int64_t d = date.as_date();
  // The limits are compared after subtracting d, so a huge day count is rejected before d + delta
  // is formed and narrowed to 32 bits. Day 1 is the lowest day number accepted and kLast the
  // highest.
  if (days.as_int() == INT64_MIN || delta > kLast - d || delta < 1 - d)
    throw Error(ErrorCode::kInvalid, "date out of range at line " + std::to_string(n.pos.line) +
                                         ", column " + std::to_string(n.pos.column) + ": " +
                                         date.to_string() + (back ? " - " : " + ") +
                                         excerpt(days.to_string()) +
                                         " falls outside the years 1 to 9999");
  return Value::date(static_cast<int32_t>(d + delta));
}

void arith(const Node& n, const Value& a, const Value& b, Value& out) {
  // NULL is tested before the kinds are looked at, so NULL plus a text value is NULL and not a
  // type error.
  if (a.is_null() || b.is_null()) {
    out = Value::null();
    return;
  }
  Value::Kind ka = a.kind(), kb = b.kind();
  if (ka == Value::Kind::kInt && kb == Value::Kind::kInt)
    return int_arith(n, a.as_int(), b.as_int(), out);
  if (a.is_numeric() && b.is_numeric()) {
    // One double operand is enough to move the whole operation to floating point, even if the
    // other is a decimal. Integer pairs have already left above, which keeps them exact.
    if (ka == Value::Kind::kDouble || kb == Value::Kind::kDouble) {
      double x = a.as_double(), y = b.as_double();
      switch (n.op) {
        case Op::kAdd:
          out = Value::real(x + y);
          return;
        case Op::kSub:
          out = Value::real(x - y);
          return;
        case Op::kMul:
          out = Value::real(x * y);
          return;
        case Op::kDiv:
          out = y == 0 ? Value::null() : Value::real(x / y);
          return;
        // Remainder is the arithmetic operator left for this branch. As with division, a zero
        // divisor gives NULL.
        default:
          out = y == 0 ? Value::null() : Value::real(std::fmod(x, y));
          return;
      }
    }
    return decimal_arith(n, a, b, out);
  }
  // Dates move by whole days; the difference of two dates is a number of days.
  if (ka == Value::Kind::kDate && kb == Value::Kind::kInt &&
      (n.op == Op::kAdd || n.op == Op::kSub)) {
    out = moved_date(n, a, b, n.op == Op::kSub);
    return;
  }
  // Addition accepts the integer on either side, so the operands are swapped here. Integer minus
  // date has no meaning and falls through to type_error.
  if (ka == Value::Kind::kInt && kb == Value::Kind::kDate && n.op == Op::kAdd) {
    out = moved_date(n, b, a, false);
    return;
  }
  if (ka == Value::Kind::kDate && kb == Value::Kind::kDate && n.op == Op::kSub) {
    out = Value::integer(a.as_date() - b.as_date());
    return;
  }
  type_error(n, a, b, op_text(n.op));
}

// LIKE over UTF-8: '%' any run, '_' one character, `esc` makes the next one literal.
bool like(std::string_view s, std::string_view p, int esc) {
  auto char_len = [](std::string_view t, size_t i) {
    size_t k = i + 1;
    while (k < t.size() && (static_cast<unsigned char>(t[k]) & 0xC0) == 0x80) ++k;
    return k - i;
  };
  // Matching is greedy, with one point to return to: star_p is the pattern position just after the
  // latest '%', and star_s is where the text it has not swallowed begins. Remembering the latest
  // '%' is enough, because letting an earlier one take more text cannot produce a match that the
  // later one would miss.
  size_t si = 0, pi = 0, star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      // The escape is tested first so that an escaped '%' or '_' is compared literally. An escape
      // at the very end of the pattern has nothing to protect and is handled like any other
      // character.
      if (esc >= 0 && c == static_cast<char>(esc) && pi + 1 < p.size()) {
        size_t l = char_len(p, pi + 1);
        if (s.substr(si, l) == p.substr(pi + 1, l)) {
          si += l;
          pi += 1 + l;
          continue;
        }
      } else if (c == '%') {
        star_p = ++pi;
        star_s = si;
        continue;
      } else if (c == '_') {
        si += char_len(s, si);
        ++pi;
        continue;
      } else {
        size_t l = char_len(p, pi);
        if (s.substr(si, l) == p.substr(pi, l)) {
          si += l;
          pi += l;
          continue;
        }
      }
    }
    // On a mismatch the latest '%' swallows one more whole character and the rest of the pattern
    // is tried again. With "abab" against "%ab", the first "ab" uses up the pattern too early, so
    // star_s moves from 0 to 1, fails on 'b', then moves to 2 and matches to the end. Without a
    // '%' there is nothing to retry.
    if (star_p == std::string_view::npos) return false;
    star_s += char_len(s, star_s);
    si = star_s;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  // The text is used up here, so whatever remains of the pattern must have been '%' signs, which
  // can match nothing. Empty text therefore matches an empty pattern or one made of '%' alone.
  return pi == p.size();
}

void set_truth(Value& out, int t) {
  out = t < 0 ? Value::null() : Value::boolean(t == 1);
}

}  // namespace

// Conditions get their own path so that comparisons, AND, OR, NOT and IS NULL need not store a
// Value in tmp. Their rules are repeated in eval, and the two must stay in step or a condition
// would change meaning with where it is used. Other codes fall back to eval and have their value
// converted by truth.
int test(const Node& n, const Frame& f) {
  switch (n.code) {
    case Code::kCompare: {
      auto c = sql_compare(eval(*n.kids[0], f), eval(*n.kids[1], f), n.coll);
      return c ? holds(n.op, *c) : -1;
    }
    case Code::kAnd: {
      int a = test(*n.kids[0], f);
      // A false left side settles AND, so the right side is not evaluated and cannot throw. An
      // unknown left side does not settle it: NULL AND FALSE is false, while NULL AND TRUE stays
      // unknown.
      if (a == 0) return 0;
      int b = test(*n.kids[1], f);
      return b == 0 ? 0 : (a < 0 || b < 0) ? -1 : 1;
    }
    case Code::kOr: {
      int a = test(*n.kids[0], f);
      // The mirror of AND: a true left side settles the result, and NULL OR TRUE is true while
      // NULL OR FALSE is unknown.
      if (a == 1) return 1;
      int b = test(*n.kids[1], f);
      return b == 1 ? 1 : (a < 0 || b < 0) ? -1 : 0;
    }
    case Code::kNot: {
      int t = test(*n.kids[0], f);
      return t < 0 ? -1 : !t;
    }
    case Code::kIsNull:
      return eval(*n.kids[0], f).is_null() != n.negated;
    default:
      return truth(eval(n, f));
  }
}

// Constants and columns come back as references to the stored value without a copy, and CASE
// passes on the reference of the chosen branch. Other nodes fill tmp first. Since each node has
// its own slot, the left operand's reference survives the evaluation of the right one.
const Value& eval(const Node& n, const Frame& f) {
  switch (n.code) {
    case Code::kConst:
      return n.constant;
    case Code::kColumn: {
      const Frame* fr = &f;
      // Each step of depth goes out to one enclosing query's frame, which is how a correlated
      // subquery reads the outer row. Depth 0 stays in the current frame. The chain must be at
      // least depth frames long, as it is not checked here.
      for (int d = n.depth; d > 0; --d) fr = fr->outer;
      return (*fr->rows[n.src])[n.field];
    }
    case Code::kNeg: {
      const Value& a = eval(*n.kids[0], f);
      switch (a.kind()) {
        case Value::Kind::kNull:
          n.tmp = Value::null();
          break;
        case Value::Kind::kInt:
          // The positive counterpart of INT64_MIN does not fit in 64 bits, so this one integer is
          // negated as a decimal.
          if (a.as_int() == INT64_MIN)
            n.tmp = Value::decimal(Decimal{-static_cast<__int128>(a.as_int()), 0});
          else
            n.tmp = Value::integer(-a.as_int());
          break;
        case Value::Kind::kDouble:
          n.tmp = Value::real(-a.as_double());
          break;
        case Value::Kind::kDecimal: {
          Decimal d = a.as_decimal();
          d.mantissa = -d.mantissa;
          n.tmp = Value::decimal(d);
          break;
        }
        default:
          type_error(n, a, a, "unary -");
      }
      return n.tmp;
    }
    case Code::kNot: {
      int t = test(*n.kids[0], f);
      set_truth(n.tmp, t < 0 ? -1 : !t);
      return n.tmp;
    }
    case Code::kArith: {
      const Value& a = eval(*n.kids[0], f);
      const Value& b = eval(*n.kids[1], f);
      arith(n, a, b, n.tmp);
      return n.tmp;
    }
    case Code::kConcat: {
      const Value& a = eval(*n.kids[0], f);
      const Value& b = eval(*n.kids[1], f);
      if (a.is_null() || b.is_null()) {
        n.tmp = Value::null();
      } else {
        // Non-text operands are joined in their printed form, so 5 || 'a' gives '5a'.
        std::string s = a.kind() == Value::Kind::kText ? a.as_text() : a.to_string();
        s += b.kind() == Value::Kind::kText ? b.as_text() : b.to_string();
        n.tmp = Value::text(std::move(s));
      }
      return n.tmp;
    }
    case Code::kCompare: {
      const Value& a = eval(*n.kids[0], f);
      const Value& b = eval(*n.kids[1], f);
      auto c = sql_compare(a, b, n.coll);
      if (!c) {
        n.tmp = Value::null();
        return n.tmp;
      }
      n.tmp = Value::boolean(holds(n.op, *c));
      return n.tmp;
    }
    case Code::kAnd: {
      int a = test(*n.kids[0], f);
      if (a == 0) {
        n.tmp = Value::boolean(false);
        return n.tmp;
      }
      int b = test(*n.kids[1], f);
      set_truth(n.tmp, b == 0 ? 0 : (a < 0 || b < 0) ? -1 : 1);
      return n.tmp;
    }
    case Code::kOr: {
      int a = test(*n.kids[0], f);
      if (a == 1) {
        n.tmp = Value::boolean(true);
        return n.tmp;
      }
      int b = test(*n.kids[1], f);
      set_truth(n.tmp, b == 1 ? 1 : (a < 0 || b < 0) ? -1 : 0);
      return n.tmp;
    }
    case Code::kIsNull:
      n.tmp = Value::boolean(eval(*n.kids[0], f).is_null() != n.negated);
      return n.tmp;
    case Code::kBetween: {
      const Value& x = eval(*n.kids[0], f);
      auto lo = sql_compare(x, eval(*n.kids[1], f), n.coll);
      auto hi = sql_compare(x, eval(*n.kids[2], f), n.coll);
      // The two bounds combine like AND, so one failed bound decides even if the other is NULL. 5
      // BETWEEN 7 AND NULL is false and its NOT form true, but 5 BETWEEN 1 AND NULL is NULL either
      // way.
      int a = lo ? (*lo >= 0) : -1, b = hi ? (*hi <= 0) : -1;
      int t = (a == 0 || b == 0) ? 0 : (a < 0 || b < 0) ? -1 : 1;
      set_truth(n.tmp, t < 0 ? -1 : (n.negated ? !t : t));
      return n.tmp;
    }
    case Code::kInList: {
      const Value& x = eval(*n.kids[0], f);
      int t = 0;
      // An empty list is false even for a NULL on the left, so this must be tested before
      // x.is_null().
      if (n.kids.size() == 1) {
        t = 0;
      } else if (x.is_null()) {
        t = -1;
      } else {
        for (size_t i = 1; i < n.kids.size(); ++i) {
          auto c = sql_compare(x, eval(*n.kids[i], f));
          if (!c) {
            // Unknown is remembered but the search goes on, because a later match still wins: 3 IN
            // (NULL, 3) is true, while 3 IN (1, NULL) and 3 NOT IN (1, NULL) are both NULL.
            t = -1;
          } else if (*c == 0) {
            t = 1;
            break;
          }
        }
      }
      set_truth(n.tmp, t < 0 ? -1 : (n.negated ? !t : t));
      return n.tmp;
    }
    case Code::kLike: {
      const Value& x = eval(*n.kids[0], f);
      const Value& p = eval(*n.kids[1], f);
      int esc = -1;
      if (n.kids.size() > 2) {
        const Value& e = eval(*n.kids[2], f);
        if (e.is_null()) {
          n.tmp = Value::null();
          return n.tmp;
        }
        if (e.kind() != Value::Kind::kText || e.as_text().size() != 1)
          throw Error(ErrorCode::kInvalid, "the ESCAPE of LIKE must be one character");
        // Going through unsigned char keeps a byte of 0x80 or above from turning negative and
        // being confused with -1, which means no escape.
        esc = static_cast<unsigned char>(e.as_text()[0]);
      }
      if (x.is_null() || p.is_null()) {
        n.tmp = Value::null();
        return n.tmp;
      }
      if (x.kind() != Value::Kind::kText || p.kind() != Value::Kind::kText)
        type_error(n, x, p, "LIKE");
      // Trailing spaces are dropped from the value but not from the pattern, so 'ab  ' LIKE 'ab'
      // is true.
      std::string_view s = x.as_text();
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      bool m = like(s, p.as_text(), esc);
      n.tmp = Value::boolean(m != n.negated);
      return n.tmp;
    }
    case Code::kCase: {
      // The kids are laid out as an optional operand, then WHEN and THEN pairs, then an optional
      // ELSE, and end stops before the ELSE. CASE x WHEN 1 THEN 'a' ELSE 'b' has four kids, so end
      // is 3 and the loop visits just i = 1. Branches that are not chosen are not evaluated.
      size_t i = 0, end = n.kids.size() - (n.has_else ? 1 : 0);
      if (n.has_operand) {
        const Value& key = eval(*n.kids[0], f);
        for (i = 1; i < end; i += 2) {
          auto c = sql_compare(key, eval(*n.kids[i], f));
          // An unknown comparison counts as no match, so WHEN NULL does not catch a NULL operand.
          if (c && *c == 0) return eval(*n.kids[i + 1], f);
        }
      } else {
        for (; i < end; i += 2)
          if (test(*n.kids[i], f) == 1) return eval(*n.kids[i + 1], f);
      }
      if (n.has_else) return eval(*n.kids.back(), f);
      n.tmp = Value::null();
      return n.tmp;
    }
    case Code::kCast:
      n.tmp = cast_value(eval(*n.kids[0], f), n.type, "");
      return n.tmp;
    case Code::kCall:
      // The function receives the node and the frame, not evaluated arguments, and writes its
      // result straight into tmp.
      n.fn(n, f, n.tmp);
      return n.tmp;
    case Code::kScalarSub: {
      const auto& v = n.sub->values(f);
      if (v.size() > 1)
        throw Error(ErrorCode::kInvalid, "the subquery at line " + std::to_string(n.pos.line) +
                                             ", column " + std::to_string(n.pos.column) +
                                             " gave more than one row");
      // A subquery without rows counts as NULL.
      n.tmp = v.empty() ? Value::null() : v[0];
      return n.tmp;
    }
    case Code::kExists:
      n.tmp = Value::boolean(n.sub->exists(f) != n.negated);
      return n.tmp;
    case Code::kInSub: {
      const Value& x = eval(*n.kids[0], f);
      int t;
      bool has_null = false;
      CompareFamily family = CompareFamily::kNull;
      // A correlated subquery can give different values for each outer row, so the hashed set is
      // used only for uncorrelated ones. The same call fills has_null and family, which the tests
      // below depend on.
      const auto* set = n.sub->correlated ? nullptr : &n.sub->value_set(f, &has_null, &family);
      // The hashed set answers only for a value of its own family; any other goes through
      // sql_compare value by value, as an IN list does.
      if (set && (set->empty() || family == compare_family(x.kind()))) {
        // An empty set alone does not prove that there were no rows, since has_null may still be
        // set. Only when both are clear is the answer false even for a NULL on the left.
        if (set->empty() && !has_null) {
          t = 0;
        } else if (x.is_null()) {
          t = -1;
        } else {
          Row probe{x};
          // A miss is unknown if the subquery also gave a NULL: 5 against 1, 2 and NULL is NULL,
          // not false.
          t = set->count(probe) ? 1 : (has_null ? -1 : 0);
        }
      } else {
        const auto& vals = n.sub->values(f);
        t = 0;
        if (!vals.empty() && x.is_null()) t = -1;
        for (size_t i = 0; i < vals.size() && t != 1 && !x.is_null(); ++i) {
          auto c = sql_compare(x, vals[i]);
          if (!c)
            t = -1;
          else if (*c == 0)
            t = 1;
        }
      }
      set_truth(n.tmp, t < 0 ? -1 : (n.negated ? !t : t));
      return n.tmp;
    }
    case Code::kQuantified: {
      const Value& x = eval(*n.kids[0], f);
      const auto& vals = n.sub->values(f);
      // ANY: true if one comparison is; ALL: false if one comparison is.
      int t = n.all ? 1 : 0;
      for (const Value& v : vals) {
        auto c = sql_compare(x, v, n.coll);
        int r = c ? holds(n.op, *c) : -1;
        if (n.all) {
          if (r == 0) {
            t = 0;
            break;
          }
          // Unknown sticks, because a later true comparison does not reset it, but a false one
          // still decides. 5 > ALL (3, NULL, 7) goes from 1 to -1 and ends at 0.
          if (r < 0) t = -1;
        } else {
          if (r == 1) {
            t = 1;
            break;
          }
          if (r < 0) t = -1;
        }
      }
      set_truth(n.tmp, t);
      return n.tmp;
    }
  }
  return n.tmp;
}

}  // namespace tessaly::sql
