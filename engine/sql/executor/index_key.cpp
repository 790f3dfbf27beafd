// Values as an index's key field holds them, for look-ups the planner sets up and index joins
// make row by row.
#include <algorithm>
#include <cmath>

#include "sql/plan/stream.h"

namespace tessaly::sql {

std::optional<Value> index_key_value(const Value& v, const Field& f, bool ordered, Collation coll) {
  using K = Value::Kind;
  constexpr int64_t kExact = int64_t{1} << 53;
  const K fk = value_kind_of(f.type);
  auto whole = [&]() -> std::optional<int64_t> {
    if (v.kind() == K::kInt) return v.as_int();
    if (v.kind() == K::kDecimal) {
      Decimal d = v.as_decimal();
      __int128 p = pow10_128(d.scale);
      if (d.mantissa % p != 0) return std::nullopt;
      __int128 q = d.mantissa / p;
      if (q < INT64_MIN || q > INT64_MAX) return std::nullopt;
      return static_cast<int64_t>(q);
    }
    if (v.kind() == K::kDouble) {
      double x = v.as_double();
      if (std::isnan(x) || x != std::floor(x) || std::fabs(x) > static_cast<double>(kExact))
        return std::nullopt;
      return static_cast<int64_t>(x);
    }
    return std::nullopt;
  };
  switch (fk) {
    case K::kInt:
      if (auto w = whole()) return Value::integer(*w);
      return std::nullopt;
    case K::kDouble:
      if (v.kind() == K::kDouble && !std::isnan(v.as_double())) return v;
      if (auto w = whole(); w && *w >= -kExact && *w <= kExact)
        return Value::real(static_cast<double>(*w));
      return std::nullopt;
    case K::kDecimal: {
      if (!v.is_numeric()) return std::nullopt;
      if (v.kind() == K::kDouble) {
        auto w = whole();
        if (!w) return std::nullopt;
        return Value::integer(*w);
      }
      Decimal d = v.as_decimal();
      while (d.scale > std::max(0, f.decimals) && d.mantissa % 10 == 0) {
        d.mantissa /= 10;
        --d.scale;
      }
      if (d.scale > std::max(0, f.decimals)) return std::nullopt;
      if (d.scale == 0 && d.mantissa >= INT64_MIN && d.mantissa <= INT64_MAX)
        return Value::integer(static_cast<int64_t>(d.mantissa));
      return Value::decimal(d);
    }
    case K::kText: {
      if (v.kind() != K::kText) return std::nullopt;
      std::string t = v.as_text();
      while (!t.empty() && t.back() == ' ') t.pop_back();
      if (ordered) {
        if (coll != Collation::kCodePoint) return std::nullopt;
        for (unsigned char c : t)
          if (c >= 0x80 || c < 0x20) return std::nullopt;
      }
      return Value::text(std::move(t));
    }
    case K::kDate:
    case K::kTime:
    case K::kTimestamp:
      if (v.kind() == fk) return v;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace tessaly::sql
