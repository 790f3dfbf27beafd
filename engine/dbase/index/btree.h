// The B+tree algorithm shared by .mdx and .cdx tags. A format supplies a NodeStore that reads and
// writes its own node layout; the tree inserts, removes and finds entries ordered by
// (key, record number), splits nodes that overflow and drops nodes that empty, and keeps the
// separator of every interior entry equal to the last key below it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::dbase::index {

// A leaf entry (key, record) or an interior entry (last key of the child, its record, child).
struct Entry {
  std::string key;
  uint32_t recno = 0;
  uint32_t child = 0;
};

struct Node {
  bool leaf = true;
  std::vector<Entry> entries;
  int64_t left = -1;  // sibling links (formats that keep them)
  int64_t right = -1;
};

// One tag's nodes in its file. Page ids are whatever the format uses to point at a node.
class NodeStore {
 public:
  virtual ~NodeStore() = default;
  virtual Node read(uint32_t page) = 0;
  virtual void write(uint32_t page, const Node& node, bool is_root) = 0;
  virtual uint32_t allocate() = 0;
  virtual void release(uint32_t page) = 0;
  virtual bool fits(const Node& node) const = 0;
  // Key order of the tag (descending tags reverse it); record numbers break ties upwards.
  virtual int compare(std::string_view a, std::string_view b) const = 0;
  // Whether interior entries carry the record number of their separator (so ties resolve
  // while descending) and whether nodes link to their siblings.
  virtual bool interior_recno() const = 0;
  virtual bool siblings() const = 0;
  virtual uint32_t root() = 0;
  virtual void set_root(uint32_t page) = 0;
  // Where a message about this tag points ("CUSTOMER.MDX, tag NAME").
  virtual std::string where() const = 0;
};

class Tree {
 public:
  explicit Tree(NodeStore& store) : s_(store) {}

  // Every leaf entry in tag order.
  void walk(const std::function<void(const Entry&)>& fn);
  void insert(const std::string& key, uint32_t recno);
  // False when the tag holds no such entry.
  bool remove(const std::string& key, uint32_t recno);
  // The record of the first entry with this key.
  std::optional<uint32_t> find(const std::string& key);
  // The leaf entries in tag order from the first whose key is not below `from` (from the
  // first of all when null), while `fn` returns true.
  void scan(const std::string* from, const std::function<bool(const Entry&)>& fn);

  // Hands out entries one a call into its argument; false after the last.
  using EntrySource = std::function<bool(Entry&)>;
  // Writes a new tree holding the entries of `next` (in tag order) and makes it the root,
  // holding one leaf and the levels above the leaves in memory.
  static void build(NodeStore& store, const EntrySource& next);
  static void build(NodeStore& store, const std::vector<Entry>& sorted);

 private:
  struct Step {
    uint32_t page;
    Node node;
    size_t index;
  };
  using Path = std::vector<Step>;

  int order(const Entry& a, std::string_view key, uint32_t recno, bool use_recno) const;
  Node load(uint32_t page, size_t depth);
  Path descend(const std::string& key, uint32_t recno);
  // Among children [from, to] of an interior node whose separators equal `key` (up to `to`),
  // the first whose last entry is not below (key, recno): found by halving, a few subtrees
  // read instead of every leaf of a long run of equal keys.
  size_t child_for_recno(const Node& node, size_t from, size_t to, const std::string& key,
                         uint32_t recno, size_t depth);
  bool next_leaf(Path& path);
  void seek(Path& path, const std::string& key, uint32_t recno);
  void store(Path& path, size_t level);
  void split(Path& path, size_t level);
  void unlink(Path& path, size_t level);

  NodeStore& s_;
};

}  // namespace tessaly::dbase::index
