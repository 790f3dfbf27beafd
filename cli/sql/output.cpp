#include "sql/output.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace tessaly::sqltool {
namespace {

// Output is gathered per row and handed to the stream in large pieces.
constexpr size_t kFlushAt = 1 << 16;
// The table format sizes its columns from this many rows; later wider values push past.
constexpr size_t kTableSample = 1000;

bool keeps_trailing_blanks(FieldType t) {
  return t == FieldType::kMemo || t == FieldType::kFmtMemo;
}

bool right_aligned(const Value& v) {
  return v.is_numeric();
}

void append_json_value(std::string& out, const Value& v, FieldType type) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kDecimal:
      out += v.to_string();
      return;
    case Value::Kind::kDouble:
      // JSON has no infinities or NaN.
      out += std::isfinite(v.as_double()) ? v.to_string() : "null";
      return;
    default:
      append_json_string(out, display_text(v, type));
  }
}

void append_csv_field(std::string& out, const Value& v, FieldType type) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kText:
      break;
    case Value::Kind::kInt: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr);
      return;
    }
    default:
      // Numbers, dates, times, logicals and hex never hold a comma, quote or line break.
      out += display_text(v, type);
      return;
  }
  std::string_view text = v.as_text();
  if (!keeps_trailing_blanks(type))
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // An empty text is quoted so that it reads back apart from NULL.
  bool quote = text.empty();
  for (size_t i = 0; i < text.size() && !quote; ++i)
    quote = text[i] == ',' || text[i] == '"' || text[i] == '\r' || text[i] == '\n';
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Columns of a terminal table show control characters escaped, so rows stay one line each.
std::string cell_text(const Value& v, FieldType type) {
  std::string s = display_text(v, type);
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// Width on screen in characters (UTF-8 continuation bytes take no column).
size_t width(const std::string& s) {
  size_t w = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++w;
  return w;
}

void pad(std::string& out, const std::string& text, size_t w, bool right) {
  size_t have = width(text);
  size_t fill = have < w ? w - have : 0;
  if (right) out.append(fill, ' ');
  out += text;
  if (!right) out.append(fill, ' ');
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string display_text(const Value& v, FieldType column_type) {
  if (v.kind() != Value::Kind::kText || keeps_trailing_blanks(column_type)) return v.to_string();
  const std::string& s = v.as_text();
  size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

uint64_t ResultWriter::write(ResultSet& rows) {
  if (written_++ > 0 && format_ != OutputFormat::kJson) out_ << "\n";
  switch (format_) {
    case OutputFormat::kTable:
      return write_table(rows);
    case OutputFormat::kCsv:
      return write_csv(rows);
    case OutputFormat::kJson:
      return write_json(rows);
  }
  return 0;
}

uint64_t ResultWriter::write_csv(ResultSet& rows) {
  const auto& cols = rows.columns();
  std::string buf;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) buf += ',';
    append_csv_field(buf, Value::text(cols[i].name), FieldType::kMemo);
  }
  buf += "\r\n";
  uint64_t n = 0;
  while (rows.next()) {
    const Row& row = rows.row();
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) buf += ',';
      append_csv_field(buf, row[i], cols[i].type);
    }
    buf += "\r\n";
    ++n;
    if (buf.size() >= kFlushAt) {
      out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  }
  out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  return n;
}

uint64_t ResultWriter::write_json(ResultSet& rows) {
  const auto& cols = rows.columns();
  std::string buf = "{\"columns\":[";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) buf += ',';
    buf += "{\"name\":";
    append_json_string(buf, cols[i].name);
    buf += ",\"type\":";
    append_json_string(buf, field_type_name(cols[i].type));
    buf += '}';
  }
  buf += "],\"rows\":[";
  uint64_t n = 0;
  while (rows.next()) {
    const Row& row = rows.row();
    buf += n++ ? ",\n[" : "\n[";
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) buf += ',';
      append_json_value(buf, row[i], cols[i].type);
    }
    buf += ']';
    if (buf.size() >= kFlushAt) {
      out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  }
  buf += n ? "\n]}\n" : "]}\n";
  out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  return n;
}

uint64_t ResultWriter::write_table(ResultSet& rows) {
  const auto& cols = rows.columns();
  struct Cell {
    std::string text;
    bool right;
  };
  std::vector<std::vector<Cell>> sample;
  bool more = true;
  while (sample.size() < kTableSample && (more = rows.next())) {
    const Row& row = rows.row();
    std::vector<Cell> cells;
    for (size_t i = 0; i < cols.size(); ++i)
      cells.push_back({cell_text(row[i], cols[i].type), right_aligned(row[i])});
    sample.push_back(std::move(cells));
  }
  std::vector<size_t> widths;
  for (const auto& c : cols) widths.push_back(width(c.name));
  for (const auto& cells : sample)
    for (size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], width(cells[i].text));

  std::string buf;
  auto emit_row = [&](const std::vector<Cell>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) buf += " | ";
      pad(buf, cells[i].text, widths[i], cells[i].right);
    }
    // No trailing blanks on a line (the previous line's end stops the trim).
    while (!buf.empty() && buf.back() == ' ') buf.pop_back();
    buf += '\n';
    if (buf.size() >= kFlushAt) {
      out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  };
  std::vector<Cell> header;
  for (const auto& c : cols) header.push_back({c.name, false});
  emit_row(header);
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) buf += "-+-";
    buf.append(widths[i], '-');
  }
  buf += '\n';

  uint64_t n = 0;
  for (const auto& cells : sample) {
    emit_row(cells);
    ++n;
  }
  sample.clear();
  while (more && rows.next()) {
    const Row& row = rows.row();
    std::vector<Cell> cells;
    for (size_t i = 0; i < cols.size(); ++i)
      cells.push_back({cell_text(row[i], cols[i].type), right_aligned(row[i])});
    emit_row(cells);
    ++n;
  }
  buf.append("(").append(std::to_string(n)).append(n == 1 ? " row)\n" : " rows)\n");
  out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  return n;
}

}  // namespace tessaly::sqltool
