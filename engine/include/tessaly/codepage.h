// The one code-page converter: between a table's own code page and UTF-8 (iconv underneath).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tessaly {

class CodePage {
 public:
  // An iconv encoding name ("CP1252", "CP437", "GBK", "UTF-8"). Throws kUnsupported when iconv
  // does not know it.
  explicit CodePage(const std::string& iconv_name);
  ~CodePage();
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  // The converter for a Windows/DOS code page number (437, 850, 866, 1252, 936, 65001, ...).
  // nullptr when the number is unknown.
  static std::unique_ptr<CodePage> for_windows(int codepage);
  // The iconv name for a Windows/DOS code page number; "" when unknown.
  static std::string iconv_name_for(int codepage);
  // The code page number a user or a .cpg file names: "850", "cp850", "IBM850", "OEM 850",
  // "ANSI 1252", "windows-1251", "UTF-8", "utf8", "LATIN1", "ISO-8859-5", "KOI8-R" (any letter
  // case). 0 when the name is not one of the pages above.
  static int number_for_name(std::string_view name);

  const std::string& name() const { return name_; }
  int windows_number() const;  // 0 when not a known Windows/DOS page

  // Bytes in this code page -> UTF-8. Bytes the code page does not define become U+FFFD,
  // except CP1252's five gaps, which map to U+0081, U+008D, U+008F, U+0090, U+009D as on
  // Windows (and back).
  std::string to_utf8(std::string_view bytes) const;
  // UTF-8 -> bytes in this code page. Throws tessaly::Error (kInvalid) naming the first
  // character that the code page cannot hold.
  std::string from_utf8(std::string_view utf8) const;
  // Like from_utf8, but returns false instead of throwing.
  bool try_from_utf8(std::string_view utf8, std::string* out) const;

 private:
  struct Impl;
  std::string name_;
  std::unique_ptr<Impl> impl_;
  bool ascii_compatible_ = true;  // plain ASCII passes through unconverted
  bool identity_ = false;         // UTF-8 tables
  bool cp1252_ = false;           // keeps the five bytes CP1252 leaves undefined
};

}  // namespace tessaly
