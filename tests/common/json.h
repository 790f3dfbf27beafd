// A small JSON reader for the corpus's oracle dumps and other test fixtures. Test code only:
// numbers keep their source text so that tests can compare exact decimals and 64-bit integers.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaly::testing {

// One JSON value: null, bool, number (kept as text), string, array or object (keys in order).
struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;         // kNumber: the literal as written; kString: the decoded UTF-8
  std::vector<Json> items;  // kArray
  std::vector<std::pair<std::string, Json>> members;  // kObject, in file order

  bool is_null() const { return type == Type::kNull; }
  bool has(const std::string& key) const { return find(key) != nullptr; }
  const Json* find(const std::string& key) const {
    for (const auto& m : members)
      if (m.first == key) return &m.second;
    return nullptr;
  }
  const Json& operator[](const std::string& key) const {
    const Json* j = find(key);
    if (!j) throw std::runtime_error("JSON has no member \"" + key + "\"");
    return *j;
  }
  const Json& operator[](size_t i) const { return items.at(i); }
  size_t size() const { return type == Type::kArray ? items.size() : members.size(); }
  int64_t as_int() const { return std::stoll(text); }
  double as_double() const { return std::stod(text); }
  const std::string& as_string() const { return text; }

  static Json parse(const std::string& source) {
    size_t pos = 0;
    Json j = parse_value(source, pos);
    skip_space(source, pos);
    if (pos != source.size()) fail(source, pos, "trailing characters");
    return j;
  }

  static Json parse_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str());
  }

 private:
  [[noreturn]] static void fail(const std::string&, size_t pos, const std::string& what) {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos));
  }
  static void skip_space(const std::string& s, size_t& pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\n' || s[pos] == '\r' || s[pos] == '\t'))
      ++pos;
  }
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  static uint32_t hex4(const std::string& s, size_t& pos) {
    if (pos + 4 > s.size()) fail(s, pos, "short \\u escape");
    uint32_t v = static_cast<uint32_t>(std::stoul(s.substr(pos, 4), nullptr, 16));
    pos += 4;
    return v;
  }
  static std::string parse_string(const std::string& s, size_t& pos) {
    ++pos;  // opening quote
    std::string out;
    while (pos < s.size() && s[pos] != '"') {
      char c = s[pos++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos >= s.size()) fail(s, pos, "unterminated escape");
      char e = s[pos++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          uint32_t cp = hex4(s, pos);
          if (cp >= 0xD800 && cp < 0xDC00 && pos + 1 < s.size() && s[pos] == '\\' &&
              s[pos + 1] == 'u') {
            pos += 2;
            uint32_t lo = hex4(s, pos);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          out += e;
      }
    }
    if (pos >= s.size()) fail(s, pos, "unterminated string");
    ++pos;
    return out;
  }
  static Json parse_value(const std::string& s, size_t& pos) {
    skip_space(s, pos);
    if (pos >= s.size()) fail(s, pos, "unexpected end");
    Json j;
    char c = s[pos];
    if (c == '{') {
      j.type = Type::kObject;
      ++pos;
      skip_space(s, pos);
      if (pos < s.size() && s[pos] == '}') {
        ++pos;
        return j;
      }
      while (true) {
        skip_space(s, pos);
        if (pos >= s.size() || s[pos] != '"') fail(s, pos, "expected a key");
        std::string key = parse_string(s, pos);
        skip_space(s, pos);
        if (pos >= s.size() || s[pos] != ':') fail(s, pos, "expected ':'");
        ++pos;
        j.members.emplace_back(std::move(key), parse_value(s, pos));
        skip_space(s, pos);
        if (pos < s.size() && s[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < s.size() && s[pos] == '}') {
          ++pos;
          return j;
        }
        fail(s, pos, "expected ',' or '}'");
      }
    }
    if (c == '[') {
      j.type = Type::kArray;
      ++pos;
      skip_space(s, pos);
      if (pos < s.size() && s[pos] == ']') {
        ++pos;
        return j;
      }
      while (true) {
        j.items.push_back(parse_value(s, pos));
        skip_space(s, pos);
        if (pos < s.size() && s[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < s.size() && s[pos] == ']') {
          ++pos;
          return j;
        }
        fail(s, pos, "expected ',' or ']'");
      }
    }
    if (c == '"') {
      j.type = Type::kString;
      j.text = parse_string(s, pos);
      return j;
    }
    if (s.compare(pos, 4, "null") == 0) {
      pos += 4;
      return j;
    }
    if (s.compare(pos, 4, "true") == 0) {
      pos += 4;
      j.type = Type::kBool;
      j.boolean = true;
      return j;
    }
    if (s.compare(pos, 5, "false") == 0) {
      pos += 5;
      j.type = Type::kBool;
      return j;
    }
    size_t start = pos;
    while (pos < s.size() && (std::isdigit(static_cast<unsigned char>(s[pos])) || s[pos] == '-' ||
                              s[pos] == '+' || s[pos] == '.' || s[pos] == 'e' || s[pos] == 'E'))
      ++pos;
    if (pos == start) fail(s, pos, "unexpected character");
    j.type = Type::kNumber;
    j.text = s.substr(start, pos - start);
    return j;
  }
};

}  // namespace tessaly::testing
