#include "tessaly/codepage.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "tessaly/error.h"

namespace tessaly {
namespace {

struct PageName {
  int number;
  const char* iconv;
};

// Windows and DOS code pages that tables name, with the iconv name for each.
const PageName kPages[] = {
    {437, "CP437"},
    {737, "CP737"},
    {775, "CP775"},
    {850, "CP850"},
    {852, "CP852"},
    {855, "CP855"},
    {857, "CP857"},
    {860, "CP860"},
    {861, "CP861"},
    {862, "CP862"},
    {863, "CP863"},
    {864, "CP864"},
    {865, "CP865"},
    {866, "CP866"},
    {869, "CP869"},
    {874, "CP874"},
    {895, "CP895"},
    {620, "CP620"},
    {932, "CP932"},
    {936, "GBK"},
    {949, "CP949"},
    {950, "BIG5"},
    {1250, "CP1250"},
    {1251, "CP1251"},
    {1252, "CP1252"},
    {1253, "CP1253"},
    {1254, "CP1254"},
    {1255, "CP1255"},
    {1256, "CP1256"},
    {1257, "CP1257"},
    {1258, "CP1258"},
    {10000, "MACINTOSH"},
    {10006, "MACGREEK"},
    {10007, "MAC-CYRILLIC"},
    {10029, "MAC-CENTRALEUROPE"},
    {20866, "KOI8-R"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28595, "ISO-8859-5"},
    {28597, "ISO-8859-7"},
    {28599, "ISO-8859-9"},
    {28605, "ISO-8859-15"},
    {65001, "UTF-8"},
};

// The five bytes CP1252 leaves undefined. Windows maps them to the C1 controls of the same
// number (U+0081 ...), and old DOS-made tables hold them (0x8D is a memo's soft return), so
// they read and write back unchanged instead of turning into U+FFFD.
bool cp1252_gap(unsigned char c) {
  return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// One iconv descriptor per direction; iconv_t keeps state, so calls are serialised.
struct CodePage::Impl {
  iconv_t to_utf8 = reinterpret_cast<iconv_t>(-1);
  iconv_t from_utf8 = reinterpret_cast<iconv_t>(-1);
  std::mutex mu;
  ~Impl() {
    if (to_utf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(to_utf8);
    if (from_utf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(from_utf8);
  }
};

CodePage::CodePage(const std::string& iconv_name) : name_(iconv_name), impl_(new Impl) {
  identity_ = name_ == "UTF-8" || name_ == "UTF8" || name_ == "utf-8";
  cp1252_ = name_ == "CP1252";
  if (identity_) return;
  impl_->to_utf8 = iconv_open("UTF-8", name_.c_str());
  impl_->from_utf8 = iconv_open(name_.c_str(), "UTF-8");
  if (impl_->to_utf8 == reinterpret_cast<iconv_t>(-1) ||
      impl_->from_utf8 == reinterpret_cast<iconv_t>(-1))
    throw Error(ErrorCode::kUnsupported, "unknown code page " + name_);
  // Double-byte pages (and EBCDIC-like ones) do not pass ASCII through unchanged in every
  // case, but all pages tables use here keep 0x00-0x7F as ASCII.
  ascii_compatible_ = true;
}

CodePage::~CodePage() = default;

std::string CodePage::iconv_name_for(int codepage) {
  for (const PageName& p : kPages)
    if (p.number == codepage) return p.iconv;
  return "";
}

std::unique_ptr<CodePage> CodePage::for_windows(int codepage) {
  std::string name = iconv_name_for(codepage);
  if (name.empty()) return nullptr;
  try {
    return std::make_unique<CodePage>(name);
  } catch (const Error&) {
    return nullptr;
  }
}

int CodePage::number_for_name(std::string_view name) {
  // Letters upper case, blanks, dashes and underscores dropped: "cp-850", "OEM 850" and "Cp850"
  // become "CP850", "OEM850".
  std::string key;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_' || c == '\t' || c == '\r' || c == '\n') continue;
    key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (key == "UTF8") return 65001;
  if (key == "LATIN1") return 28591;
  if (key == "LATIN2") return 28592;
  if (key == "LATIN9") return 28605;
  if (key == "KOI8R") return 20866;
  if (key == "KOI8U") return 21866;
  for (const char* prefix : {"ISO8859", "8859"}) {
    const std::string_view p(prefix);
    if (key.size() > p.size() && key.compare(0, p.size(), p) == 0) {
      const std::string part = key.substr(p.size());
      const char* known[] = {"1", "2", "5", "7", "9", "15"};
      const int numbers[] = {28591, 28592, 28595, 28597, 28599, 28605};
      for (size_t i = 0; i < std::size(known); ++i)
        if (part == known[i]) return numbers[i];
      return 0;
    }
  }
  for (const char* prefix : {"WINDOWS", "ANSI", "OEM", "IBM", "CP", "MS", ""}) {
    const std::string_view p(prefix);
    if (key.size() <= p.size() || key.compare(0, p.size(), p) != 0) continue;
    const std::string digits = key.substr(p.size());
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const int number = std::stoi(digits);
    return iconv_name_for(number).empty() ? 0 : number;
  }
  return 0;
}

int CodePage::windows_number() const {
  for (const PageName& p : kPages)
    if (name_ == p.iconv) return p.number;
  return 0;
}

std::string CodePage::to_utf8(std::string_view bytes) const {
  if (identity_ || (ascii_compatible_ && is_ascii(bytes))) return std::string(bytes);
  std::lock_guard<std::mutex> lock(impl_->mu);
  iconv(impl_->to_utf8, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  out.resize(bytes.size() * 4 + 8);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* dst = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    size_t r = iconv(impl_->to_utf8, &in, &in_left, &dst, &out_left);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      out_left = out.size() - used;
      continue;
    }
    // A byte the code page does not define (or a cut double-byte sequence): U+FFFD.
    if (out_left < 3) {
      size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      out_left = out.size() - used;
    }
    unsigned char bad = static_cast<unsigned char>(*in);
    if (cp1252_ && cp1252_gap(bad)) {
      *dst++ = static_cast<char>(0xC2);
      *dst++ = static_cast<char>(bad);
      out_left -= 2;
    } else {
      *dst++ = static_cast<char>(0xEF);
      *dst++ = static_cast<char>(0xBF);
      *dst++ = static_cast<char>(0xBD);
      out_left -= 3;
    }
    ++in;
    --in_left;
  }
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

bool CodePage::try_from_utf8(std::string_view utf8, std::string* out) const {
  if (identity_ || (ascii_compatible_ && is_ascii(utf8))) {
    out->assign(utf8);
    return true;
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  iconv(impl_->from_utf8, nullptr, nullptr, nullptr, nullptr);
  out->assign(utf8.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* dst = out->data();
  size_t out_left = out->size();
  while (in_left > 0) {
    size_t r = iconv(impl_->from_utf8, &in, &in_left, &dst, &out_left);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      size_t used = static_cast<size_t>(dst - out->data());
      out->resize(out->size() * 2);
      dst = out->data() + used;
      out_left = out->size() - used;
      continue;
    }
    // U+0081 and its four companions go back to their CP1252 bytes (see cp1252_gap).
    if (cp1252_ && in_left >= 2 && static_cast<unsigned char>(in[0]) == 0xC2 &&
        cp1252_gap(static_cast<unsigned char>(in[1]))) {
      if (out_left < 1) {
        size_t used = static_cast<size_t>(dst - out->data());
        out->resize(out->size() * 2);
        dst = out->data() + used;
        out_left = out->size() - used;
      }
      *dst++ = in[1];
      --out_left;
      in += 2;
      in_left -= 2;
      continue;
    }
    return false;
  }
  out->resize(static_cast<size_t>(dst - out->data()));
  return true;
}

std::string CodePage::from_utf8(std::string_view utf8) const {
  std::string out;
  if (try_from_utf8(utf8, &out)) return out;
  // Name the first character that does not convert.
  size_t i = 0;
  while (i < utf8.size()) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    std::string one;
    if (!try_from_utf8(utf8.substr(i, len), &one))
      throw Error(ErrorCode::kInvalid, "the character \"" + std::string(utf8.substr(i, len)) +
                                           "\" cannot be stored in code page " + name_);
    i += len;
  }
  throw Error(ErrorCode::kInvalid, "text cannot be stored in code page " + name_);
}

}  // namespace tessaly
