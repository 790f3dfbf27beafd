#include "sql/parser/lexer.h"

#include <cctype>

#include "tessaly/error.h"

namespace tessaly::sql {
namespace {

bool ident_start(unsigned char c) {
  return std::isalpha(c) || c == '_' || c >= 0x80;
}
bool ident_char(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
}

// Walks the text and tracks the line and column of the current character.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      skip_space();
      Token t;
      t.pos = pos_;
      if (i_ >= s_.size()) {
        out.push_back(t);
        return out;
      }
      unsigned char c = s_[i_];
      if ((c == 'x' || c == 'X') && i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
        advance();
        quoted(t, '\'');
        t.kind = Tok::kBlob;
      } else if (ident_start(c)) {
        size_t b = i_;
        while (i_ < s_.size() && ident_char(s_[i_])) advance();
        t.kind = Tok::kIdent;
        t.text = std::string(s_.substr(b, i_ - b));
      } else if (std::isdigit(c) || (c == '.' && i_ + 1 < s_.size() && std::isdigit(s_[i_ + 1]))) {
        number(t);
      } else if (c == '\'' || c == '"') {
        quoted(t, static_cast<char>(c));
      } else {
        symbol(t);
      }
      out.push_back(std::move(t));
    }
  }

 private:
  void advance() {
    if (s_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 1;
    } else {
      ++pos_.column;
    }
    ++i_;
  }

  [[noreturn]] void fail(const std::string& what, Pos p) {
    throw Error(ErrorCode::kSyntax, what + " at line " + std::to_string(p.line) + ", column " +
                                        std::to_string(p.column));
  }

  void skip_space() {
    for (;;) {
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) advance();
      if (s_.substr(i_, 2) == "--") {
        while (i_ < s_.size() && s_[i_] != '\n') advance();
      } else if (s_.substr(i_, 2) == "/*") {
        Pos start = pos_;
        advance();
        advance();
        while (i_ < s_.size() && s_.substr(i_, 2) != "*/") advance();
        if (i_ >= s_.size()) fail("comment not closed (opened", start);
        advance();
        advance();
      } else {
        return;
      }
    }
  }

  void number(Token& t) {
    size_t b = i_;
    bool point = false, exponent = false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        advance();
      } else if (c == '.' && !point && !exponent) {
        point = true;
        advance();
      } else if ((c == 'e' || c == 'E') && !exponent) {
        size_t k = i_ + 1;
        if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
        if (k >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[k]))) break;
        exponent = true;
        while (i_ < k) advance();
      } else {
        break;
      }
    }
    if (i_ < s_.size() && ident_char(s_[i_])) fail("bad number", t.pos);
    t.text = std::string(s_.substr(b, i_ - b));
    t.kind = exponent ? Tok::kReal : point ? Tok::kDecimal : Tok::kInteger;
  }

  void quoted(Token& t, char q) {
    advance();
    std::string text;
    for (;;) {
      if (i_ >= s_.size())
        fail(q == '\'' ? "string not closed (opened" : "quoted name not closed (opened", t.pos);
      if (s_[i_] == q) {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == q) {
          text += q;
          advance();
          advance();
          continue;
        }
        advance();
        break;
      }
      text += s_[i_];
      advance();
    }
    t.kind = q == '\'' ? Tok::kString : Tok::kQuoted;
    t.text = std::move(text);
  }

  void symbol(Token& t) {
    static const char* two[] = {"<>", "!=", "<=", ">=", "||", "=="};
    for (const char* s : two) {
      if (s_.substr(i_, 2) == s) {
        t.kind = Tok::kSymbol;
        t.text = s;
        if (t.text == "==") t.text = "=";
        advance();
        advance();
        return;
      }
    }
    char c = s_[i_];
    if (std::string_view("+-*/%=<>(),.;").find(c) == std::string_view::npos)
      fail(std::string("unexpected character '") + c + "'", t.pos);
    t.kind = Tok::kSymbol;
    t.text = std::string(1, c);
    advance();
  }

  std::string_view s_;
  size_t i_ = 0;
  Pos pos_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view sql) {
  return Lexer(sql).run();
}

std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::kEnd:
      return "end of statement";
    case Tok::kString:
      return "'" + excerpt(t.text) + "'";
    case Tok::kQuoted:
      return "\"" + excerpt(t.text) + "\"";
    default:
      return "'" + excerpt(t.text) + "'";
  }
}

}  // namespace tessaly::sql
