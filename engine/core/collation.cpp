#include "tessaly/collation.h"

#include <cstring>

namespace tessaly {
namespace {

// The weights of one character at the three levels of a language order. `primary` holds one
// or two units (expanding letters such as ß hold two).
struct Weights {
  uint32_t primary[2] = {0, 0};
  int units = 1;
  uint16_t secondary = 0;  // 0: no accent; else the accented letter's own number
  uint8_t tertiary = 0;    // 0 lower case or not a letter, 1 upper case
};

// Primary weights: ASCII non-letters keep their code point and so sort before all letters;
// the Latin letters follow (A..Z, then the three letters Nordic alphabets put after Z); every
// other character comes after them in code point order.
constexpr uint32_t kLetters = 0x80;
constexpr uint32_t kAfterZ = kLetters + 26;
constexpr uint32_t kOthers = 0x100;

// Base letters of U+00C0..U+00FF with the upper-case half only (the lower half mirrors it at
// +0x20). '*' marks the two non-letters (multiplication and division signs); '1' Æ (AE),
// '2' Þ (TH), '3' ß (SS, lower case only).
constexpr char kLatin1[] = "AAAAAA1CEEEEIIIIDNOOOOO*OUUUUY23";
// Base letters of U+0100..U+017F. '4' Ĳ (IJ), '5' Œ (OE).
constexpr char kLatinA[] =
    "AAAAAACCCCCCCCDDDDEEEEEEEEEEGGGGGGGGHHHHIIIIIIIIII44JJKKKLLLLLLLLLLNNNNNNNNNOOOOOO55RRRRRR"
    "SSSSSSSSTTTTTTUUUUUUUUUUUUWWYYYZZZZZZS";
static_assert(sizeof(kLatinA) == 129, "one base letter per character of U+0100..U+017F");

// Whether a character of U+0100..U+017F is the upper-case one of its pair. The pairs start on
// even numbers except in U+0139..U+0148 and U+0179..U+017E; ĸ, ŉ and ſ have no upper case.
bool latin_a_upper(uint32_t cp) {
  if (cp == 0x138 || cp == 0x149 || cp == 0x17F) return false;
  if (cp == 0x178) return true;
  bool odd_pairs = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
  return odd_pairs ? (cp & 1) != 0 : (cp & 1) == 0;
}

void set_letter(Weights& w, char base) {
  static const char* const kExpand[] = {"AE", "TH", "SS", "IJ", "OE"};
  if (base >= '1' && base <= '5') {
    const char* e = kExpand[base - '1'];
    w.primary[0] = kLetters + static_cast<uint32_t>(e[0] - 'A');
    w.primary[1] = kLetters + static_cast<uint32_t>(e[1] - 'A');
    w.units = 2;
  } else {
    w.primary[0] = kLetters + static_cast<uint32_t>(base - 'A');
  }
}

// The three letters after Z: which of them a character is under a Nordic order, or -1.
int after_z(Collation c, uint32_t lower) {
  bool swedish = c == Collation::kSwedishFinnish;
  switch (lower) {
    case 0xE6:  // æ
    case 0xE4:  // ä
      return swedish ? 1 : 0;
    case 0xF8:  // ø
    case 0xF6:  // ö
      return swedish ? 2 : 1;
    case 0xE5:  // å
      return swedish ? 0 : 2;
    default:
      return -1;
  }
}

// The letter that is a letter of its own after Z (and has no secondary weight) under `c`.
bool own_letter(Collation c, uint32_t lower) {
  if (c == Collation::kSwedishFinnish) return lower == 0xE5 || lower == 0xE4 || lower == 0xF6;
  return lower == 0xE6 || lower == 0xF8 || lower == 0xE5;
}

Weights weigh(Collation c, uint32_t cp) {
  Weights w;
  if (cp < 0x80) {
    if (cp >= 'a' && cp <= 'z') {
      w.primary[0] = kLetters + (cp - 'a');
    } else if (cp >= 'A' && cp <= 'Z') {
      w.primary[0] = kLetters + (cp - 'A');
      w.tertiary = 1;
    } else {
      w.primary[0] = cp;
    }
    return w;
  }
  if (cp >= 0xC0 && cp <= 0xFF) {
    uint32_t lower = cp == 0xDF ? cp : (cp | 0x20);
    char base = cp == 0xFF ? 'Y' : kLatin1[(cp & ~0x20u) - 0xC0];
    if (cp == 0xDF) base = '3';
    if (base == '*') {
      w.primary[0] = kOthers + cp;
      return w;
    }
    w.tertiary = (cp < 0xE0 && cp != 0xDF) ? 1 : 0;
    int z = c == Collation::kNordic || c == Collation::kSwedishFinnish ? after_z(c, lower) : -1;
    if (z >= 0) {
      w.primary[0] = kAfterZ + static_cast<uint32_t>(z);
      if (!own_letter(c, lower)) w.secondary = static_cast<uint16_t>(lower);
      return w;
    }
    set_letter(w, base);
    w.secondary = static_cast<uint16_t>(lower);
    return w;
  }
  if (cp >= 0x100 && cp <= 0x17F) {
    set_letter(w, kLatinA[cp - 0x100]);
    bool upper = latin_a_upper(cp);
    w.tertiary = upper ? 1 : 0;
    uint32_t pair = upper || cp == 0x138 || cp == 0x149 || cp == 0x17F ? cp : cp - 1;
    if (cp == 0x178) pair = 0xFF;  // Ÿ pairs with ÿ
    w.secondary = static_cast<uint16_t>(pair);
    return w;
  }
  w.primary[0] = kOthers + cp;
  return w;
}

// Decodes one UTF-8 character at s[*i]; malformed bytes count as themselves.
uint32_t next_char(std::string_view s, size_t* i) {
  auto b = static_cast<unsigned char>(s[*i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || *i + static_cast<size_t>(len) > s.size()) {
    ++*i;
    return b;
  }
  uint32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[*i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      ++*i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  *i += static_cast<size_t>(len);
  return cp;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

void put(std::string& out, uint32_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

}  // namespace

const char* collation_name(Collation c) {
  switch (c) {
    case Collation::kInternational:
      return "international";
    case Collation::kNordic:
      return "nordic";
    case Collation::kSwedishFinnish:
      return "swedish-finnish";
    default:
      return "code point";
  }
}

std::string collation_key(Collation c, std::string_view text) {
  text = trimmed(text);
  if (c == Collation::kCodePoint) return std::string(text);
  // Level by level, each ended by a mark below every weight (weights are stored plus one),
  // then the text itself so that only equal texts have equal keys.
  std::string primary, secondary, tertiary;
  for (size_t i = 0; i < text.size();) {
    Weights w = weigh(c, next_char(text, &i));
    for (int u = 0; u < w.units; ++u) {
      put(primary, w.primary[u] + 1, 3);
      put(secondary, w.secondary + 1u, 2);
      put(tertiary, w.tertiary + 1u, 1);
    }
  }
  std::string key;
  key.reserve(primary.size() + secondary.size() + tertiary.size() + text.size() + 6);
  key += primary;
  key.append(3, '\0');
  key += secondary;
  key.append(2, '\0');
  key += tertiary;
  key += '\0';
  key += text;
  return key;
}

int collate(Collation c, std::string_view a, std::string_view b) {
  int r;
  if (c == Collation::kCodePoint) {
    r = trimmed(a).compare(trimmed(b));
  } else {
    std::string ka = collation_key(c, a), kb = collation_key(c, b);
    r = ka.compare(kb);
  }
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace tessaly
