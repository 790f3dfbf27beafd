// FoxPro compound index (.cdx): 512-byte nodes addressed by file offset. The file header's tree
// is a directory whose keys are tag names and whose record numbers are the offsets of the tag
// headers; each tag header (512 bytes plus 512 of expression text) roots the tag's own tree.
// Leaves compress keys: each entry packs record number, bytes shared with the previous key and
// trailing blanks into a few bytes, and the rest of the key is stored from the node's end.
#include <algorithm>
#include <cstring>

#include "core/byte_order.h"
#include "dbase/index/formats.h"
#include "dbase/index/tag_index.h"
#include "tessaly/error.h"

namespace tessaly::dbase::index {

namespace {

constexpr uint32_t kNode = 512;
constexpr size_t kLeafHeader = 24;
constexpr size_t kLeafSpace = kNode - kLeafHeader;
constexpr size_t kInteriorSpace = kNode - 12;
constexpr uint32_t kMaxKey = 240;

int bits_for(uint64_t v) {
  int b = 1;
  while (b < 64 && (v >> b) != 0) ++b;
  return b;
}

uint32_t round_up(uint64_t v) {
  return static_cast<uint32_t>((v + kNode - 1) / kNode * kNode);
}

std::string cstr_at(const std::string& b, size_t at, size_t max) {
  if (at >= b.size()) return {};
  std::string s = b.substr(at, max);
  return s.substr(0, s.find('\0'));
}

// Visual FoxPro names a tag's collation sequence ("MACHINE", "GENERAL", ...) in the reserved
// part of the tag header; the first run of capital letters there is taken as that name.
std::string collation_name(const std::string& th) {
  std::string run;
  for (size_t i = 36; i < 502; ++i) {
    const char c = th[i];
    if (c >= 'A' && c <= 'Z') {
      run += c;
    } else {
      if (run.size() >= 4) return run;
      run.clear();
    }
  }
  return run.size() >= 4 ? run : "";
}

// A double as 8 bytes that sort like the numbers (sign bit flipped, negatives inverted).
std::string sortable_double(double d) {
  if (d == 0) d = 0;  // -0 sorts with 0
  uint64_t u;
  std::memcpy(&u, &d, 8);
  u = (u >> 63) ? ~u : (u | (uint64_t{1} << 63));
  std::string k(8, '\0');
  put_be64(k.data(), u);
  return k;
}

class CdxIndex;

// The nodes of one tree of a .cdx: a tag's, or the directory of tags (header at offset 0).
class CdxStore : public NodeStore {
 public:
  CdxStore(CdxIndex& ix, uint32_t header, uint16_t key_length, char fill, bool descending,
           std::string name);
  Node read(uint32_t offset) override;
  void write(uint32_t offset, const Node& node, bool is_root) override;
  uint32_t allocate() override;
  void release(uint32_t) override {}  // left for a later rebuild to reclaim
  bool fits(const Node& node) const override {
    if (!node.leaf) return node.entries.size() * (key_length_ + 8u) <= kInteriorSpace;
    return layout(node).size <= kLeafSpace;
  }
  int compare(std::string_view a, std::string_view b) const override {
    int r = a.compare(b);
    int c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    return descending_ ? -c : c;
  }
  bool interior_recno() const override { return true; }
  bool siblings() const override { return true; }
  uint32_t root() override { return root_; }
  void set_root(uint32_t offset) override;
  std::string where() const override;

 private:
  struct Layout {
    int rec_bits, dup_bits, trail_bits, bytes;
    std::vector<std::pair<size_t, size_t>> dup_trail;
    size_t size;
  };
  Layout layout(const Node& node) const;

  CdxIndex& ix_;
  uint32_t header_;
  uint16_t key_length_;
  char fill_;
  bool descending_;
  std::string name_;
  uint32_t root_ = 0;
  uint32_t leaf_flag_ = 0;  // Visual FoxPro marks the leaves of tags with 4
};

class CdxIndex : public TagIndex {
 public:
  CdxIndex(Env& env, const TableLayout& layout, std::unique_ptr<TxFile> file, bool read_only)
      : TagIndex(env, layout, std::move(file), read_only) {}

  bool visual_foxpro() const { return layout_.version >= 0x30 && layout_.version <= 0x32; }
  void check_offset(uint32_t off, size_t n, const std::string& what) {
    if (off < kNode || off % kNode != 0 || off + n > file_size()) {
      throw Error::corrupt(file_->path(), what + " points at offset " + std::to_string(off) +
                                              ", not a node of the index file");
    }
  }
  std::unique_ptr<CdxStore> directory() {
    return std::make_unique<CdxStore>(*this, 0, 10, ' ', false, "");
  }
  void build_directory(const std::vector<TagDef>& tags);

 protected:
  std::vector<TagDef> read_tags() override;
  std::unique_ptr<NodeStore> open_store(const TagDef& tag) override {
    return std::make_unique<CdxStore>(*this, tag.header, tag.key_length,
                                      tag.key_type == 'C' ? ' ' : '\0', tag.descending, tag.name);
  }
  void write_all(std::vector<TagDef>& tags, const std::vector<Tree::EntrySource>& all) override;
  std::string encode(const TagDef& tag, const XValue& v) const override {
    switch (tag.key_type) {
      case 'N':
        return sortable_double(v.number);
      case 'D':
        return sortable_double(v.julian);
      case 'I': {
        std::string k(4, '\0');
        put_be32(k.data(), static_cast<uint32_t>(static_cast<int32_t>(v.number)) ^ 0x80000000u);
        return k;
      }
      case 'L':
        return v.logical ? "T" : "F";
      default: {
        std::string k = v.text;
        k.resize(tag.key_length, ' ');
        return k;
      }
    }
  }
  int compare(const TagDef& tag, std::string_view a, std::string_view b) const override {
    int r = a.compare(b);
    int c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    return tag.descending ? -c : c;
  }
  void define(TagDef& tag, const Expr& key) const override {
    tag.key_type = type_of(key);
    tag.key_length = static_cast<uint16_t>(length_of(tag.key_type, key));
    if (tag.key_length < 1 || tag.key_length > kMaxKey) {
      throw Error(ErrorCode::kUnsupported,
                  "a key of " + std::to_string(tag.key_length) + " bytes (at most 240)");
    }
  }
  std::string mismatch(const TagDef& tag, const Expr& key) const override {
    size_t want = length_of(type_of(key), key);
    if (want != tag.key_length) {
      return "keys of " + std::to_string(tag.key_length) + " bytes where the expression gives " +
             std::to_string(want) +
             " (a collation sequence other than MACHINE, or a field that may be NULL)";
    }
    return {};
  }
  size_t max_tags() const override { return 200; }
  bool can_refuse_duplicates() const override { return true; }  // "candidate" (option 0x04)
  size_t max_name() const override { return 10; }

 private:
  // An integer field on its own keys in 4 bytes; every other number as a double.
  static char type_of(const Expr& key) {
    const FieldLayout* f = key.bare_field();
    return f && (f->type == 'I' || f->type == '+') ? 'I' : key.type();
  }
  static size_t length_of(char type, const Expr& key) {
    switch (type) {
      case 'N':
      case 'D':
        return 8;
      case 'I':
        return 4;
      case 'L':
        return 1;
      default:
        return key.length();
    }
  }
  std::string new_tag_header(const TagDef& tag) const;
};

CdxStore::CdxStore(CdxIndex& ix, uint32_t header, uint16_t key_length, char fill, bool descending,
                   std::string name)
    : ix_(ix),
      header_(header),
      key_length_(key_length),
      fill_(fill),
      descending_(descending),
      name_(std::move(name)) {
  root_ = get_le32(ix_.bytes(header_, 4).data());
  if (header_ != 0 && ix_.visual_foxpro()) leaf_flag_ = 4;
}

std::string CdxStore::where() const {
  return ix_.file().path() + (name_.empty() ? ", tag directory" : ", tag " + name_);
}

void CdxStore::set_root(uint32_t offset) {
  std::string r(4, '\0');
  put_le32(r.data(), offset);
  ix_.put(header_, r);
  root_ = offset;
}

uint32_t CdxStore::allocate() {
  const uint32_t off = round_up(ix_.file().size());
  ix_.put(off, std::string(kNode, '\0'));
  return off;
}

CdxStore::Layout CdxStore::layout(const Node& node) const {
  Layout l{};
  uint32_t max_rec = 1;
  for (const Entry& e : node.entries) max_rec = std::max(max_rec, e.recno);
  l.dup_bits = l.trail_bits = bits_for(key_length_);
  l.bytes = (bits_for(max_rec) + l.dup_bits + l.trail_bits + 7) / 8;
  l.rec_bits = std::min(32, l.bytes * 8 - l.dup_bits - l.trail_bits);
  l.size = 0;
  const std::string* prev = nullptr;
  for (const Entry& e : node.entries) {
    size_t trail = 0;
    while (trail < key_length_ && e.key[key_length_ - 1 - trail] == fill_) ++trail;
    size_t dup = 0;
    if (prev) {
      while (dup < key_length_ - trail && (*prev)[dup] == e.key[dup]) ++dup;
    }
    l.dup_trail.emplace_back(dup, trail);
    l.size += static_cast<size_t>(l.bytes) + key_length_ - dup - trail;
    prev = &e.key;
  }
  return l;
}

Node CdxStore::read(uint32_t off) {
  ix_.check_offset(off, kNode, name_.empty() ? "the tag directory" : "tag " + name_);
  const std::string b = ix_.bytes(off, kNode);
  const uint32_t attr = get_le16(b.data());
  const uint32_t n = get_le16(b.data() + 2);
  Node node;
  node.left = static_cast<int32_t>(get_le32(b.data() + 4));
  node.right = static_cast<int32_t>(get_le32(b.data() + 8));
  node.leaf = (attr & 2) != 0;
  auto bad = [&](const std::string& what) {
    return Error::corrupt(where(), "index node at offset " + std::to_string(off) + ": " + what);
  };
  if (attr > 7) throw bad("unknown node type " + std::to_string(attr));
  if (!node.leaf) {
    if (n * (key_length_ + 8u) > kInteriorSpace) throw bad("too many keys");
    for (uint32_t j = 0; j < n; ++j) {
      const size_t at = 12 + j * (key_length_ + 8u);
      node.entries.push_back({b.substr(at, key_length_), get_be32(b.data() + at + key_length_),
                              get_be32(b.data() + at + key_length_ + 4)});
    }
    return node;
  }
  const uint32_t rec_mask = get_le32(b.data() + 14);
  const int rec_bits = static_cast<uint8_t>(b[20]);
  const int dup_bits = static_cast<uint8_t>(b[21]);
  const int trail_bits = static_cast<uint8_t>(b[22]);
  const size_t nb = static_cast<uint8_t>(b[23]);
  // An empty leaf's packing bytes are never used (and may be anything).
  if (n == 0) return node;
  if (nb < 1 || nb > 8 || rec_bits + dup_bits + trail_bits > static_cast<int>(nb) * 8 ||
      kLeafHeader + n * nb > kNode) {
    throw bad("impossible key packing");
  }
  // Each part is at most 64 bits wide and starts below bit 64: guard both shifts.
  auto bits_at = [](uint64_t v, int shift, int width) -> uint64_t {
    if (width == 0 || shift >= 64) return 0;
    v >>= shift;
    return width >= 64 ? v : v & ((uint64_t{1} << width) - 1);
  };
  size_t pos = kNode;
  std::string prev;
  for (uint32_t j = 0; j < n; ++j) {
    uint64_t v = get_le(b.data() + kLeafHeader + j * nb, static_cast<int>(nb));
    const uint32_t rec = static_cast<uint32_t>(v) & rec_mask;
    const uint64_t dup = bits_at(v, rec_bits, dup_bits);
    const uint64_t trail = bits_at(v, rec_bits + dup_bits, trail_bits);
    if (dup > key_length_ || trail > key_length_ - dup || (j == 0 && dup > 0))
      throw bad("bad key compression");
    const size_t len = key_length_ - dup - trail;
    if (pos < kLeafHeader + n * nb + len) throw bad("keys overlap the entry table");
    pos -= len;
    std::string key = prev.substr(0, dup) + b.substr(pos, len) + std::string(trail, fill_);
    node.entries.push_back({key, rec, 0});
    prev = std::move(key);
  }
  return node;
}

void CdxStore::write(uint32_t off, const Node& node, bool is_root) {
  std::string b(kNode, '\0');
  put_le16(b.data(), (node.leaf ? 2u | leaf_flag_ : 0u) | (is_root ? 1u : 0u));
  put_le16(b.data() + 2, static_cast<uint16_t>(node.entries.size()));
  put_le32(b.data() + 4, static_cast<uint32_t>(node.left));
  put_le32(b.data() + 8, static_cast<uint32_t>(node.right));
  if (!node.leaf) {
    for (size_t j = 0; j < node.entries.size(); ++j) {
      const Entry& e = node.entries[j];
      const size_t at = 12 + j * (key_length_ + 8u);
      e.key.copy(b.data() + at, std::min<size_t>(e.key.size(), key_length_));
      put_be32(b.data() + at + key_length_, e.recno);
      put_be32(b.data() + at + key_length_ + 4, e.child);
    }
    ix_.put(off, b);
    return;
  }
  const Layout l = layout(node);
  put_le16(b.data() + 12, static_cast<uint16_t>(kLeafSpace - l.size));
  put_le32(b.data() + 14, l.rec_bits >= 32 ? 0xFFFFFFFFu : (1u << l.rec_bits) - 1);
  b[18] = static_cast<char>((1u << l.dup_bits) - 1);
  b[19] = static_cast<char>((1u << l.trail_bits) - 1);
  b[20] = static_cast<char>(l.rec_bits);
  b[21] = static_cast<char>(l.dup_bits);
  b[22] = static_cast<char>(l.trail_bits);
  b[23] = static_cast<char>(l.bytes);
  size_t pos = kNode;
  for (size_t j = 0; j < node.entries.size(); ++j) {
    const auto [dup, trail] = l.dup_trail[j];
    const uint64_t v = node.entries[j].recno | (static_cast<uint64_t>(dup) << l.rec_bits) |
                       (static_cast<uint64_t>(trail) << (l.rec_bits + l.dup_bits));
    put_le(b.data() + kLeafHeader + j * static_cast<size_t>(l.bytes), l.bytes, v);
    const size_t len = key_length_ - dup - trail;
    pos -= len;
    node.entries[j].key.copy(b.data() + pos, len, dup);
  }
  ix_.put(off, b);
}

std::vector<TagDef> CdxIndex::read_tags() {
  const std::string h = bytes(0, kNode);
  if (get_le16(h.data() + 12) != 10) {
    throw Error::corrupt(file_->path(), "the tag directory does not have 10-byte keys");
  }
  std::vector<Entry> dir;
  auto store = directory();
  Tree(*store).walk([&](const Entry& e) { dir.push_back(e); });
  std::vector<TagDef> tags;
  for (const Entry& e : dir) {
    TagDef t;
    t.name = e.key;
    while (!t.name.empty() && (t.name.back() == ' ' || t.name.back() == '\0')) t.name.pop_back();
    t.header = e.recno;
    check_offset(t.header, 2 * kNode, "tag " + t.name);
    const std::string th = bytes(t.header, 2 * kNode);
    t.key_length = get_le16(th.data() + 12);
    if (t.key_length < 1 || t.key_length > kMaxKey) {
      throw Error::corrupt(file_->path(), "tag " + t.name + " has keys of " +
                                              std::to_string(t.key_length) + " bytes");
    }
    const uint8_t options = static_cast<uint8_t>(th[14]);
    t.unique = (options & 0x01) != 0;
    t.candidate = (options & 0x04) != 0;
    t.descending = get_le16(th.data() + 502) != 0;
    const std::string pool = th.substr(kNode);
    t.expression = cstr_at(pool, get_le16(th.data() + 508), get_le16(th.data() + 510));
    if (options & 0x08)
      t.filter = cstr_at(pool, get_le16(th.data() + 504), get_le16(th.data() + 506));
    const std::string collation = collation_name(th);
    if (!collation.empty() && collation != "MACHINE") {
      t.problem = "collation sequence " + collation + " (its keys are not the field bytes)";
    }
    try {
      t.key_type = type_of(*Expr::compile(t.expression, layout_));
    } catch (const Error&) {
      t.key_type = 'C';  // the expression's own problem is reported when the tags are checked
    }
    tags.push_back(std::move(t));
  }
  return tags;
}

std::string CdxIndex::new_tag_header(const TagDef& tag) const {
  std::string th(2 * kNode, '\0');
  put_le16(th.data() + 12, tag.key_length);
  th[14] = static_cast<char>(0x60 | (tag.unique ? 0x01 : 0) | (tag.candidate ? 0x04 : 0) |
                             (tag.filter.empty() ? 0 : 0x08));
  th[15] = 1;
  put_le16(th.data() + 502, tag.descending ? 1 : 0);
  const size_t key_len = tag.expression.size() + 1;
  put_le16(th.data() + 504, static_cast<uint16_t>(key_len));
  put_le16(th.data() + 506, static_cast<uint16_t>(tag.filter.size() + 1));
  put_le16(th.data() + 508, 0);
  put_le16(th.data() + 510, static_cast<uint16_t>(key_len));
  if (key_len + tag.filter.size() + 1 > kNode) {
    throw Error(ErrorCode::kUnsupported, "index expression too long",
                ErrorPlace{file_->path(), -1, ""});
  }
  th.replace(kNode, tag.expression.size(), tag.expression);
  th.replace(kNode + key_len, tag.filter.size(), tag.filter);
  return th;
}

void CdxIndex::build_directory(const std::vector<TagDef>& tags) {
  std::vector<Entry> dir;
  for (const TagDef& t : tags) {
    std::string key = upper_ascii(t.name).substr(0, 10);
    key.resize(10, ' ');
    dir.push_back({key, t.header, 0});
  }
  std::sort(dir.begin(), dir.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  auto store = directory();
  Tree::build(*store, dir);
}

void CdxIndex::write_all(std::vector<TagDef>& tags, const std::vector<Tree::EntrySource>& all) {
  std::vector<std::string> headers;
  for (const TagDef& t : tags) {
    headers.push_back(t.header != 0 ? bytes(t.header, 2 * kNode) : new_tag_header(t));
  }
  file_->truncate(2 * kNode);
  for (size_t i = 0; i < tags.size(); ++i) {
    const uint32_t off = round_up(file_->size());
    put_le32(headers[i].data(), 0);
    put(off, headers[i]);
    tags[i].header = off;
    auto store = open_store(tags[i]);
    Tree::build(*store, all[i]);
  }
  build_directory(tags);
}

}  // namespace

std::unique_ptr<IndexSet> open_cdx(Env& env, const TableLayout& layout, const std::string& path,
                                   bool read_only) {
  auto file =
      std::make_unique<TxFile>(env.open(path, read_only ? OpenMode::kRead : OpenMode::kReadWrite));
  if (file->size() < 3 * kNode) {
    throw Error::corrupt(path, "file shorter than a compound index header (" +
                                   std::to_string(file->size()) + " bytes)");
  }
  return std::make_unique<CdxIndex>(env, layout, std::move(file), read_only);
}

std::unique_ptr<IndexSet> create_cdx(Env& env, const TableLayout& layout, const std::string& path) {
  std::string h(2 * kNode, '\0');
  put_le16(h.data() + 12, 10);
  h[14] = static_cast<char>(0xE0);
  h[15] = 1;
  put_le16(h.data() + 504, 1);
  put_le16(h.data() + 506, 1);
  put_le16(h.data() + 510, 1);
  {
    auto f = env.open(path, OpenMode::kCreate);
    f->write_at(0, h.data(), h.size());
  }
  auto file = std::make_unique<TxFile>(env.open(path, OpenMode::kReadWrite));
  auto ix = std::make_unique<CdxIndex>(env, layout, std::move(file), false);
  ix->build_directory({});
  return ix;
}

}  // namespace tessaly::dbase::index
