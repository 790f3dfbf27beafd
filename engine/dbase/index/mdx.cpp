// dBASE IV/7 production index (.mdx): a 2048-byte file header with the tag table, then for each
// tag a header block and B+tree nodes of fixed-size key items. Pointers count 512-byte pages;
// a node is one block of one or more pages.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/byte_order.h"
#include "dbase/index/formats.h"
#include "dbase/index/tag_index.h"
#include "tessaly/error.h"

namespace tessaly::dbase::index {

namespace {

constexpr uint32_t kPage = 512;
constexpr size_t kHeaderBytes = 2048;
constexpr size_t kTagTable = 544;
constexpr size_t kSlot = 32;
constexpr size_t kMaxTags = 47;
constexpr size_t kFilterAt = 762;

std::string cstr(const std::string& b, size_t at, size_t max) {
  std::string s = b.substr(at, max);
  return s.substr(0, s.find('\0'));
}

void put_date(std::string& b, size_t at) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  b[at] = static_cast<char>(tm.tm_year);
  b[at + 1] = static_cast<char>(tm.tm_mon + 1);
  b[at + 2] = static_cast<char>(tm.tm_mday);
}

// Numeric keys: 12 bytes, byte 0 = 0x34 + position of the decimal point relative to the first
// significant digit, byte 1 = digit count << 2 | 1 (+0x80 when negative), then packed digits.
std::string bcd_key(const XValue& v) {
  std::string t = v.exact ? v.text : "";
  // A number without exact text (a binary one, or exponent notation): its 17 significant
  // digits, placed by the exponent.
  int shift = 0;
  if (!v.exact || t.find_first_of("eE") != std::string::npos) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.16e", std::isfinite(v.number) ? v.number : 0.0);
    t = buf;
    const size_t e = t.find('e');
    shift = std::atoi(t.c_str() + e + 1);
    t.resize(e);
  }
  bool neg = false;
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  std::string ip, fp;
  size_t dot = t.find('.', i);
  ip = t.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
  if (dot != std::string::npos) fp = t.substr(dot + 1);
  ip.erase(0, std::min(ip.find_first_not_of('0'), ip.size()));
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  int exp = static_cast<int>(ip.size());
  std::string digits = ip + fp;
  if (ip.empty()) {
    size_t lead = std::min(fp.find_first_not_of('0'), fp.size());
    exp = -static_cast<int>(lead);
    digits = fp.substr(lead);
  }
  // The exponent byte holds 0x34 + exp; numbers beyond its range keep to its ends.
  exp = std::clamp(exp + shift, -0x34, 0xFF - 0x34);
  if (digits.size() > 20) digits.resize(20);
  std::string key(12, '\0');
  if (digits.empty()) {
    key[0] = 0x34;
    key[1] = 0x01;
    return key;
  }
  key[0] = static_cast<char>(0x34 + exp);
  key[1] = static_cast<char>((digits.size() << 2) | 1 | (neg ? 0x80 : 0));
  for (size_t d = 0; d < digits.size(); ++d) {
    int nib = digits[d] - '0';
    key[2 + d / 2] = static_cast<char>(key[2 + d / 2] | (d % 2 == 0 ? nib << 4 : nib));
  }
  return key;
}

// Numeric value of a numeric key: sign, decimal exponent of the first digit, digit string.
struct Bcd {
  int sign = 0;
  int exp = 0;
  std::string digits;
};

Bcd bcd_parse(std::string_view k) {
  Bcd b;
  if (k.size() < 12) return b;
  size_t count = (static_cast<uint8_t>(k[1]) >> 2) & 0x1F;
  if (count > 20) count = 20;
  for (size_t d = 0; d < count; ++d) {
    uint8_t byte = static_cast<uint8_t>(k[2 + d / 2]);
    b.digits += static_cast<char>('0' + (d % 2 == 0 ? byte >> 4 : byte & 0x0F));
  }
  b.exp = static_cast<uint8_t>(k[0]) - 0x34;
  size_t lead = std::min(b.digits.find_first_not_of('0'), b.digits.size());
  b.digits.erase(0, lead);
  b.exp -= static_cast<int>(lead);
  while (!b.digits.empty() && b.digits.back() == '0') b.digits.pop_back();
  if (!b.digits.empty()) b.sign = (static_cast<uint8_t>(k[1]) & 0x80) ? -1 : 1;
  return b;
}

int bcd_compare(std::string_view a, std::string_view b) {
  Bcd x = bcd_parse(a), y = bcd_parse(b);
  if (x.sign != y.sign) return x.sign < y.sign ? -1 : 1;
  if (x.sign == 0) return 0;
  int mag = 0;
  if (x.exp != y.exp) {
    mag = x.exp < y.exp ? -1 : 1;
  } else {
    int c = x.digits.compare(y.digits);
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return x.sign * mag;
}

double le_double(std::string_view k) {
  double d = 0;
  if (k.size() >= 8) std::memcpy(&d, k.data(), 8);
  return d;
}

class MdxIndex;

// The nodes of one .mdx tag.
class MdxStore : public NodeStore {
 public:
  MdxStore(MdxIndex& ix, const TagDef& tag);
  Node read(uint32_t page) override;
  void write(uint32_t page, const Node& node, bool is_root) override;
  uint32_t allocate() override;
  void release(uint32_t) override {}  // dBASE leaves emptied blocks to a later rebuild
  bool fits(const Node& node) const override {
    return node.leaf ? node.entries.size() <= tag_.per_block
                     : node.entries.size() <= static_cast<size_t>(tag_.per_block) + 1;
  }
  int compare(std::string_view a, std::string_view b) const override;
  bool interior_recno() const override { return false; }
  bool siblings() const override { return false; }
  uint32_t root() override { return root_; }
  void set_root(uint32_t page) override;
  std::string where() const override;

 private:
  void touch();
  MdxIndex& ix_;
  TagDef tag_;
  uint32_t root_ = 0;
  bool touched_ = false;
};

class MdxIndex : public TagIndex {
 public:
  MdxIndex(Env& env, const TableLayout& layout, std::unique_ptr<TxFile> file, bool read_only)
      : TagIndex(env, layout, std::move(file), read_only) {
    std::string h = bytes(0, kHeaderBytes);
    block_pages_ = get_le16(h.data() + 20);
    if (block_pages_ < 1 || block_pages_ > 64) {
      throw Error::corrupt(file_->path(), "index block size of " + std::to_string(block_pages_) +
                                              " pages in the file header");
    }
  }

  uint32_t block() const { return block_pages_ * kPage; }
  uint32_t block_pages() const { return block_pages_; }

  // Checks that a page number points at a whole block inside the file, after the header.
  void check_page(uint32_t page, const std::string& what) {
    if (page < kHeaderBytes / kPage ||
        static_cast<uint64_t>(page) * kPage + block() > file_size()) {
      throw Error::corrupt(file_->path(), what + " points at page " + std::to_string(page) +
                                              ", outside the index file");
    }
  }
  int compare(const TagDef& tag, std::string_view a, std::string_view b) const override {
    int c;
    if (tag.key_type == 'N') {
      c = bcd_compare(a, b);
    } else if (tag.key_type == 'D') {
      double x = le_double(a), y = le_double(b);
      c = x < y ? -1 : (x > y ? 1 : 0);
    } else {
      int r = a.compare(b);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    return tag.descending ? -c : c;
  }

 protected:
  std::vector<TagDef> read_tags() override;
  std::unique_ptr<NodeStore> open_store(const TagDef& tag) override {
    return std::make_unique<MdxStore>(*this, tag);
  }
  void write_all(std::vector<TagDef>& tags, const std::vector<Tree::EntrySource>& all) override;
  std::string encode(const TagDef& tag, const XValue& v) const override {
    if (tag.key_type == 'N') return bcd_key(v);
    if (tag.key_type == 'D') {
      double d = v.julian;
      std::string k(8, '\0');
      std::memcpy(k.data(), &d, 8);
      return k;
    }
    std::string k = v.text;
    k.resize(tag.key_length, ' ');
    return k;
  }
  void define(TagDef& tag, const Expr& key) const override {
    tag.key_type = key.type();
    switch (key.type()) {
      case 'C':
        tag.key_length = static_cast<uint16_t>(key.length());
        if (key.length() < 1 || key.length() > 100) {
          throw Error(ErrorCode::kUnsupported, "a character key of " +
                                                   std::to_string(key.length()) +
                                                   " bytes (dBASE keys hold 1 to 100)");
        }
        break;
      case 'N':
        tag.key_length = 12;
        break;
      case 'D':
        tag.key_length = 8;
        break;
      default:
        throw Error(ErrorCode::kUnsupported, "dBASE indexes have no logical keys");
    }
    tag.item_length = static_cast<uint16_t>(4 + ((tag.key_length + 3) & ~3));
    tag.per_block = static_cast<uint16_t>((block() - 12) / tag.item_length);
  }
  std::string mismatch(const TagDef& tag, const Expr& key) const override {
    if (key.type() != tag.key_type) {
      return std::string("the key expression gives type ") + key.type() + " but the tag holds " +
             tag.key_type + " keys";
    }
    return {};
  }
  size_t max_tags() const override { return kMaxTags; }
  // dBASE IV's tag header knows only "unique" (keep the first record of a key); the refusing
  // kinds of dBASE 7 (distinct, primary) live in a later .mdx version this engine does not write.
  bool can_refuse_duplicates() const override { return false; }
  size_t max_name() const override { return 10; }

 private:
  std::string new_tag_header(const TagDef& tag);
  uint32_t block_pages_ = 2;
};

MdxStore::MdxStore(MdxIndex& ix, const TagDef& tag) : ix_(ix), tag_(tag) {
  root_ = get_le32(ix_.bytes(static_cast<uint64_t>(tag.header) * kPage, 4).data());
}

std::string MdxStore::where() const {
  return ix_.file().path() + ", tag " + tag_.name;
}

int MdxStore::compare(std::string_view a, std::string_view b) const {
  return ix_.compare(tag_, a, b);
}

Node MdxStore::read(uint32_t page) {
  ix_.check_page(page, "tag " + tag_.name);
  const std::string b = ix_.bytes(static_cast<uint64_t>(page) * kPage, ix_.block());
  const size_t item = tag_.item_length;
  const uint32_t n = get_le32(b.data());
  if (n > tag_.per_block || 12 + static_cast<size_t>(n) * item > b.size()) {
    throw Error::corrupt(where(), "index node at page " + std::to_string(page) + " claims " +
                                      std::to_string(n) + " keys");
  }
  Node node;
  const uint32_t last = get_le32(b.data() + 8 + n * item);
  node.leaf = last == 0;
  for (uint32_t j = 0; j < n; ++j) {
    const size_t at = 8 + j * item;
    Entry e;
    e.key = b.substr(at + 4, tag_.key_length);
    const uint32_t ptr = get_le32(b.data() + at);
    if (node.leaf) {
      if (ptr == 0) {
        throw Error::corrupt(where(),
                             "record number 0 in the index node at page " + std::to_string(page));
      }
      e.recno = ptr;
    } else {
      e.child = ptr;
    }
    node.entries.push_back(std::move(e));
  }
  if (!node.leaf) node.entries.push_back(Entry{"", 0, last});
  return node;
}

void MdxStore::touch() {
  if (touched_) return;
  touched_ = true;
  const uint64_t at = static_cast<uint64_t>(tag_.header) * kPage + 20;
  std::string serial = ix_.bytes(at, 1);
  serial[0] = static_cast<char>(static_cast<uint8_t>(serial[0]) + 1);
  ix_.put(at, serial);
  std::string date(3, '\0');
  put_date(date, 0);
  ix_.put(44, date);  // the file header's date of last update
}

void MdxStore::write(uint32_t page, const Node& node, bool) {
  touch();
  std::string b(ix_.block(), '\0');
  const size_t item = tag_.item_length;
  const size_t keys = node.leaf ? node.entries.size() : node.entries.size() - 1;
  put_le32(b.data(), static_cast<uint32_t>(keys));
  for (size_t j = 0; j < keys; ++j) {
    const Entry& e = node.entries[j];
    const size_t at = 8 + j * item;
    put_le32(b.data() + at, node.leaf ? e.recno : e.child);
    e.key.copy(b.data() + at + 4, std::min<size_t>(e.key.size(), tag_.key_length));
  }
  if (!node.leaf) put_le32(b.data() + 8 + keys * item, node.entries.back().child);
  ix_.put(static_cast<uint64_t>(page) * kPage, b);
}

uint32_t MdxStore::allocate() {
  touch();
  std::string h = ix_.bytes(0, 48);
  const uint32_t page = get_le32(h.data() + 32);
  const uint64_t end = static_cast<uint64_t>(page) * kPage;
  if (end < ix_.file().size() || end > ix_.file().size() + 16 * ix_.block()) {
    throw Error::corrupt(ix_.file().path(),
                         "the page count in the header does not match the file size");
  }
  put_le32(h.data() + 32, page + ix_.block_pages());
  ix_.put(0, h);
  ix_.put(static_cast<uint64_t>(page) * kPage, std::string(ix_.block(), '\0'));
  const uint64_t size_at = static_cast<uint64_t>(tag_.header) * kPage + 4;
  std::string size = ix_.bytes(size_at, 4);
  put_le32(size.data(), get_le32(size.data()) + ix_.block_pages());
  ix_.put(size_at, size);
  return page;
}

void MdxStore::set_root(uint32_t page) {
  touch();
  std::string r(4, '\0');
  put_le32(r.data(), page);
  ix_.put(static_cast<uint64_t>(tag_.header) * kPage, r);
  root_ = page;
}

std::vector<TagDef> MdxIndex::read_tags() {
  const std::string h = bytes(0, kHeaderBytes);
  const uint32_t ntags = get_le16(h.data() + 28);
  if (ntags > kMaxTags) {
    throw Error::corrupt(file_->path(), "the header lists " + std::to_string(ntags) + " tags");
  }
  std::vector<TagDef> tags;
  for (uint32_t i = 0; i < ntags; ++i) {
    const size_t slot = kTagTable + i * kSlot;
    TagDef t;
    t.header = get_le32(h.data() + slot);
    t.name = cstr(h, slot + 4, 11);
    while (!t.name.empty() && t.name.back() == ' ') t.name.pop_back();
    check_page(t.header, "tag " + t.name);
    const std::string th =
        bytes(static_cast<uint64_t>(t.header) * kPage, std::min<uint32_t>(block(), 1024));
    t.key_type = th[9];
    t.key_length = get_le16(th.data() + 12);
    t.per_block = get_le16(th.data() + 14);
    t.item_length = get_le16(th.data() + 18);
    t.descending = (th[8] & 0x08) != 0;
    t.unique = (th[8] & 0x40) != 0 || th[23] != 0;
    t.expression = cstr(th, 24, 221);
    if (t.key_length < 1 || t.key_length > 100 || t.item_length < t.key_length + 4 ||
        t.per_block < 1 || 12 + static_cast<size_t>(t.per_block) * t.item_length > block()) {
      throw Error::corrupt(file_->path(), "tag " + t.name + " has an impossible key layout");
    }
    if (std::string("CND").find(t.key_type) == std::string::npos || t.key_type == '\0') {
      t.problem = std::string("key type ") + t.key_type + " is not one dBASE writes";
    } else if ((t.key_type == 'N' && t.key_length != 12) ||
               (t.key_type == 'D' && t.key_length != 8)) {
      t.problem = "numeric or date key of unexpected length " + std::to_string(t.key_length);
    }
    if (th[245] != 0) {
      if (th.size() < kFilterAt + 1) {
        t.problem = "its FOR condition lies outside the 512-byte tag header";
      } else {
        t.filter = cstr(th, kFilterAt, 220);
      }
    }
    tags.push_back(std::move(t));
  }
  return tags;
}

std::string MdxIndex::new_tag_header(const TagDef& tag) {
  std::string th(block(), '\0');
  th[8] = static_cast<char>(0x10 | (tag.descending ? 0x08 : 0) | (tag.unique ? 0x40 : 0));
  th[9] = tag.key_type;
  th[11] = static_cast<char>(layout_.language_driver);
  put_le16(th.data() + 12, tag.key_length);
  put_le16(th.data() + 14, tag.per_block);
  th[16] = tag.key_type == 'D' ? 1 : 0;
  put_le16(th.data() + 18, tag.item_length);
  th[23] = tag.unique ? 1 : 0;
  th.replace(24, std::min<size_t>(tag.expression.size(), 220), tag.expression.substr(0, 220));
  if (!tag.filter.empty()) {
    if (tag.filter.size() > 220 || kFilterAt + tag.filter.size() >= th.size())
      throw Error(ErrorCode::kUnsupported,
                  "the FOR condition of tag " + tag.name + " does not fit its header",
                  ErrorPlace{file_->path(), -1, ""});
    th[245] = 1;
    th.replace(kFilterAt, tag.filter.size(), tag.filter);
  }
  th[246] = 1;
  bool single_field = false;
  for (const auto& f : layout_.fields)
    if (upper_ascii(f.name) == upper_ascii(tag.expression)) single_field = true;
  th[480] = single_field ? 1 : 0;
  put_date(th, 257);
  return th;
}

void MdxIndex::write_all(std::vector<TagDef>& tags, const std::vector<Tree::EntrySource>& all) {
  std::string h = bytes(0, kHeaderBytes);
  std::vector<std::string> headers;
  for (TagDef& t : tags) {
    if (t.header != 0) {
      std::string th = bytes(static_cast<uint64_t>(t.header) * kPage, block());
      th[20] = static_cast<char>(static_cast<uint8_t>(th[20]) + 1);
      headers.push_back(th);
    } else {
      headers.push_back(new_tag_header(t));
    }
  }
  std::fill(h.begin() + kTagTable, h.end(), '\0');
  put_le16(h.data() + 28, static_cast<uint16_t>(tags.size()));
  h[30] = static_cast<char>(tags.size() + 1);
  put_le32(h.data() + 32, kHeaderBytes / kPage);
  put_le32(h.data() + 36, 0);
  put_le32(h.data() + 40, 0);
  put_date(h, 44);
  // The tag table also threads the tags into a binary tree by name.
  for (size_t i = 0; i < tags.size(); ++i) {
    const size_t slot = kTagTable + i * kSlot;
    std::string name = tags[i].name.substr(0, 10);
    h.replace(slot + 4, name.size(), name);
    h[slot + 15] = 0x10;
    h[slot + 19] = 0x02;
    h[slot + 20] = tags[i].key_type;
    if (i == 0) continue;
    size_t at = 0;
    for (;;) {
      const size_t node = kTagTable + at * kSlot;
      const size_t link = tags[i].name < tags[at].name ? 16 : 17;
      if (h[node + link] == 0) {
        h[node + link] = static_cast<char>(i + 1);
        h[slot + 18] = static_cast<char>(at + 1);
        break;
      }
      at = static_cast<uint8_t>(h[node + link]) - 1;
    }
  }
  put(0, h);
  file_->truncate(kHeaderBytes);
  for (size_t i = 0; i < tags.size(); ++i) {
    const uint32_t page = get_le32(bytes(0, 48).data() + 32);
    put_le32(h.data() + kTagTable + i * kSlot, page);
    std::string counter = bytes(0, 48);
    put_le32(counter.data() + 32, page + block_pages_);
    put(0, counter);
    std::string& th = headers[i];
    put_le32(th.data(), 0);
    put_le32(th.data() + 4, 0);
    th[246] = 1;
    put(static_cast<uint64_t>(page) * kPage, th);
    tags[i].header = page;
    MdxStore store(*this, tags[i]);
    Tree::build(store, all[i]);
    // The first and the last block the tag's tree was given.
    std::string marks(8, '\0');
    put_le32(marks.data(), page + block_pages_);
    put_le32(marks.data() + 4, get_le32(bytes(0, 48).data() + 32) - block_pages_);
    put(static_cast<uint64_t>(page) * kPage + 248, marks);
  }
  std::string table = h.substr(kTagTable);
  put(kTagTable, table);
}

}  // namespace

std::unique_ptr<IndexSet> open_mdx(Env& env, const TableLayout& layout, const std::string& path,
                                   bool read_only) {
  auto file =
      std::make_unique<TxFile>(env.open(path, read_only ? OpenMode::kRead : OpenMode::kReadWrite));
  if (file->size() < kHeaderBytes) {
    throw Error::corrupt(
        path, "file shorter than an index header (" + std::to_string(file->size()) + " bytes)");
  }
  return std::make_unique<MdxIndex>(env, layout, std::move(file), read_only);
}

std::unique_ptr<IndexSet> create_mdx(Env& env, const TableLayout& layout, const std::string& path) {
  std::string h(kHeaderBytes, '\0');
  h[0] = 2;
  put_date(h, 1);
  std::string base = path::filename(path);
  base = base.substr(0, base.rfind('.'));
  base = upper_ascii(base);
  h.replace(4, std::min<size_t>(base.size(), 16), base.substr(0, 16));
  put_le16(h.data() + 20, 2);
  put_le16(h.data() + 22, 1024);
  h[24] = 1;
  h[25] = 0x30;
  h[26] = 0x20;
  h[30] = 1;
  h[31] = static_cast<char>(layout.language_driver);
  put_le32(h.data() + 32, kHeaderBytes / kPage);
  put_date(h, 44);
  h[529] = 1;
  {
    auto f = env.open(path, OpenMode::kCreate);
    f->write_at(0, h.data(), h.size());
  }
  return open_mdx(env, layout, path, false);
}

}  // namespace tessaly::dbase::index
