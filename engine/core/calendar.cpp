#include <cstdio>

#include "tessaly/value.h"

namespace tessaly::cal {
namespace {

// Howard Hinnant's days-from-civil, shifted so that 0001-01-01 is day 1.
// Days from 0001-01-01 to 1970-01-01.
constexpr int32_t kEpochShift = 719162;

int64_t unix_days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_unix_days(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned dd = doy - (153 * mp + 2) / 5 + 1;
  const unsigned mm = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (mm <= 2));
  *m = static_cast<int>(mm);
  *d = static_cast<int>(dd);
}

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads 1..max digits at pos; advances pos.
bool number(std::string_view s, size_t* pos, size_t max, int* out) {
  size_t start = *pos;
  int v = 0;
  while (*pos < s.size() && *pos - start < max && s[*pos] >= '0' && s[*pos] <= '9') {
    v = v * 10 + (s[*pos] - '0');
    ++*pos;
  }
  if (*pos == start) return false;
  *out = v;
  return true;
}

}  // namespace

// 0001-01-01 is day 1: unix day of 0001-01-01 is -719162.
int32_t days_from_civil(int y, int m, int d) {
  return static_cast<int32_t>(
      unix_days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) + kEpochShift +
      1);
}

void civil_from_days(int32_t days, int* y, int* m, int* d) {
  civil_from_unix_days(static_cast<int64_t>(days) - kEpochShift - 1, y, m, d);
}

bool valid_date(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

std::string format_date(int32_t days) {
  int y, m, d;
  civil_from_days(days, &y, &m, &d);
  if (y >= 0 && y <= 9999) {  // the everyday case without printf (dumps print millions)
    char s[10] = {static_cast<char>('0' + y / 1000),
                  static_cast<char>('0' + y / 100 % 10),
                  static_cast<char>('0' + y / 10 % 10),
                  static_cast<char>('0' + y % 10),
                  '-',
                  static_cast<char>('0' + m / 10),
                  static_cast<char>('0' + m % 10),
                  '-',
                  static_cast<char>('0' + d / 10),
                  static_cast<char>('0' + d % 10)};
    return std::string(s, sizeof s);
  }
  char buf[32];
  if (y >= 0)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  else
    std::snprintf(buf, sizeof buf, "-%04d-%02d-%02d", -y, m, d);
  return buf;
}

std::string format_time(int32_t ms, bool always_millis) {
  int h = ms / 3600000, mi = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
  char buf[32];
  if (always_millis || f != 0)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", h, mi, s, f);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s);
  return buf;
}

std::string format_timestamp(int64_t ms, bool always_millis) {
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  return format_date(static_cast<int32_t>(days)) + " " +
         format_time(static_cast<int32_t>(rest), always_millis);
}

std::optional<int32_t> parse_date(std::string_view text) {
  std::string_view s = trim(text);
  int y, m, d;
  if (s.size() == 10 && s[4] == '-' && s[7] == '-') {
    if (!digits(s, 0, 4, &y) || !digits(s, 5, 2, &m) || !digits(s, 8, 2, &d)) return std::nullopt;
  } else {
    // US form M/D/YYYY
    size_t pos = 0;
    if (!number(s, &pos, 2, &m) || pos >= s.size() || s[pos++] != '/') return std::nullopt;
    if (!number(s, &pos, 2, &d) || pos >= s.size() || s[pos++] != '/') return std::nullopt;
    size_t ystart = pos;
    if (!number(s, &pos, 4, &y) || pos != s.size() || pos - ystart < 4) return std::nullopt;
  }
  if (!valid_date(y, m, d) || y < 1) return std::nullopt;
  return days_from_civil(y, m, d);
}

std::optional<int32_t> parse_time(std::string_view text) {
  std::string_view s = trim(text);
  size_t pos = 0;
  int h, mi, sec = 0, ms = 0;
  if (!number(s, &pos, 2, &h) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!number(s, &pos, 2, &mi)) return std::nullopt;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!number(s, &pos, 2, &sec)) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      size_t start = pos;
      int frac = 0;
      if (!number(s, &pos, 9, &frac)) return std::nullopt;
      size_t len = pos - start;
      while (len < 3) frac *= 10, ++len;
      while (len > 3) frac /= 10, --len;
      ms = frac;
    }
  }
  if (pos != s.size() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return ((h * 60 + mi) * 60 + sec) * 1000 + ms;
}

std::optional<int64_t> parse_timestamp(std::string_view text) {
  std::string_view s = trim(text);
  size_t sp = s.find_first_of(" T");
  std::string_view date_part = sp == std::string_view::npos ? s : s.substr(0, sp);
  auto d = parse_date(date_part);
  if (!d) return std::nullopt;
  int32_t t = 0;
  if (sp != std::string_view::npos) {
    auto tt = parse_time(s.substr(sp + 1));
    if (!tt) return std::nullopt;
    t = *tt;
  }
  return static_cast<int64_t>(*d) * kMsPerDay + t;
}

}  // namespace tessaly::cal
