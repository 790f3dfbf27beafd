#include "dbase/index/btree.h"

#include <unordered_set>

#include "tessaly/error.h"

namespace tessaly::dbase::index {

namespace {
constexpr size_t kMaxDepth = 32;
}

int Tree::order(const Entry& a, std::string_view key, uint32_t recno, bool use_recno) const {
  int c = s_.compare(a.key, key);
  if (c != 0 || !use_recno) return c;
  return a.recno < recno ? -1 : (a.recno > recno ? 1 : 0);
}

Node Tree::load(uint32_t page, size_t depth) {
  if (depth > kMaxDepth) throw Error::corrupt(s_.where(), "index tree deeper than any real one");
  Node n = s_.read(page);
  if (!n.leaf && n.entries.empty()) {
    throw Error::corrupt(s_.where(), "interior index node without children");
  }
  return n;
}

void Tree::walk(const std::function<void(const Entry&)>& fn) {
  std::unordered_set<uint32_t> seen;
  std::function<void(uint32_t, size_t)> visit = [&](uint32_t page, size_t depth) {
    if (!seen.insert(page).second) {
      throw Error::corrupt(s_.where(), "index node " + std::to_string(page) + " is reached twice");
    }
    Node n = load(page, depth);
    for (const Entry& e : n.entries) {
      if (n.leaf) {
        fn(e);
      } else {
        visit(e.child, depth + 1);
      }
    }
  };
  visit(s_.root(), 0);
}

Tree::Path Tree::descend(const std::string& key, uint32_t recno) {
  Path path;
  uint32_t page = s_.root();
  Node node = load(page, 0);
  for (;;) {
    size_t i = 0;
    if (node.leaf) {
      while (i < node.entries.size() && order(node.entries[i], key, recno, true) < 0) ++i;
      path.push_back({page, std::move(node), i});
      return path;
    }
    while (i + 1 < node.entries.size() &&
           order(node.entries[i], key, recno, s_.interior_recno()) < 0)
      ++i;
    if (!s_.interior_recno() && recno != 0 && s_.compare(node.entries[i].key, key) == 0) {
      // Separators without record numbers: a run of equal keys may span many children.
      size_t to = i;
      while (to + 1 < node.entries.size() && s_.compare(node.entries[to].key, key) == 0) ++to;
      i = child_for_recno(node, i, to, key, recno, path.size() + 1);
    }
    Entry via = node.entries[i];
    path.push_back({page, std::move(node), i});
    page = via.child;
    node = load(page, path.size());
    // A node that stores n keys for n+1 children leaves its last separator to the parent.
    if (!node.leaf && !s_.interior_recno()) node.entries.back().key = via.key;
  }
}

size_t Tree::child_for_recno(const Node& node, size_t from, size_t to, const std::string& key,
                             uint32_t recno, size_t depth) {
  // The last entry of a subtree lies in its rightmost leaf.
  auto last_below = [&](size_t c, Entry* last) {
    Node n = load(node.entries[c].child, depth);
    for (size_t d = depth; !n.leaf; ++d) {
      if (n.entries.empty()) return false;
      n = load(n.entries.back().child, d + 1);
    }
    if (n.entries.empty()) return false;
    *last = n.entries.back();
    return true;
  };
  size_t lo = from, hi = to;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    Entry last;
    if (last_below(mid, &last) && order(last, key, recno, true) >= 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

bool Tree::next_leaf(Path& path) {
  size_t level = path.size() - 1;
  while (level > 0 && path[level - 1].index + 1 >= path[level - 1].node.entries.size()) --level;
  if (level == 0) return false;
  Step& up = path[level - 1];
  ++up.index;
  for (size_t l = level; l < path.size(); ++l) {
    const Entry& via = path[l - 1].node.entries[path[l - 1].index];
    Node n = load(via.child, l);
    if (!n.leaf && !s_.interior_recno()) n.entries.back().key = via.key;
    if (n.leaf != (l + 1 == path.size())) {
      throw Error::corrupt(s_.where(), "index leaves at different depths");
    }
    path[l] = {via.child, std::move(n), 0};
  }
  return true;
}

// Equal keys may run over several leaves when separators carry no record numbers: move right
// while the entry sought belongs further on.
void Tree::seek(Path& path, const std::string& key, uint32_t recno) {
  while (path.back().index == path.back().node.entries.size()) {
    Path next = path;
    if (!next_leaf(next)) return;
    const Node& leaf = next.back().node;
    if (leaf.entries.empty() || order(leaf.entries[0], key, recno, true) > 0) return;
    size_t i = 0;
    while (i < leaf.entries.size() && order(leaf.entries[i], key, recno, true) < 0) ++i;
    next.back().index = i;
    path = std::move(next);
  }
}

void Tree::insert(const std::string& key, uint32_t recno) {
  Path path = descend(key, recno);
  seek(path, key, recno);
  Step& leaf = path.back();
  leaf.node.entries.insert(leaf.node.entries.begin() + static_cast<ptrdiff_t>(leaf.index),
                           Entry{key, recno, 0});
  store(path, path.size() - 1);
}

bool Tree::remove(const std::string& key, uint32_t recno) {
  Path path = descend(key, recno);
  seek(path, key, recno);
  Step& leaf = path.back();
  if (leaf.index >= leaf.node.entries.size() ||
      order(leaf.node.entries[leaf.index], key, recno, true) != 0) {
    return false;
  }
  leaf.node.entries.erase(leaf.node.entries.begin() + static_cast<ptrdiff_t>(leaf.index));
  store(path, path.size() - 1);
  return true;
}

std::optional<uint32_t> Tree::find(const std::string& key) {
  Path path = descend(key, 0);
  seek(path, key, 0);
  const Step& leaf = path.back();
  if (leaf.index < leaf.node.entries.size() &&
      s_.compare(leaf.node.entries[leaf.index].key, key) == 0) {
    return leaf.node.entries[leaf.index].recno;
  }
  return std::nullopt;
}

void Tree::scan(const std::string* from, const std::function<bool(const Entry&)>& fn) {
  Path path;
  if (from) {
    path = descend(*from, 0);
    seek(path, *from, 0);
  } else {
    uint32_t page = s_.root();
    Node node = load(page, 0);
    while (!node.leaf) {
      Entry via = node.entries.front();
      path.push_back({page, std::move(node), 0});
      page = via.child;
      node = load(page, path.size());
      if (!node.leaf && !s_.interior_recno()) node.entries.back().key = via.key;
    }
    path.push_back({page, std::move(node), 0});
  }
  for (;;) {
    Step& leaf = path.back();
    for (; leaf.index < leaf.node.entries.size(); ++leaf.index)
      if (!fn(leaf.node.entries[leaf.index])) return;
    if (!next_leaf(path)) return;
  }
}

// Writes the node at `level` of the path and carries the consequences upwards: an overflowing
// node splits, an emptied one leaves its parent, and a changed last key updates the separator.
void Tree::store(Path& path, size_t level) {
  Step& st = path[level];
  Node& n = st.node;
  const bool root = level == 0;
  if (n.entries.empty()) {
    if (!root) {
      unlink(path, level);
      return;
    }
    n.leaf = true;  // an emptied tree is one empty leaf
  }
  if (!s_.fits(n)) {
    split(path, level);
    return;
  }
  s_.write(st.page, n, root);
  if (root) return;
  Entry& up = path[level - 1].node.entries[path[level - 1].index];
  const Entry& last = n.entries.back();
  const uint32_t recno = s_.interior_recno() ? last.recno : 0;
  if (up.key != last.key || up.recno != recno) {
    up.key = last.key;
    up.recno = recno;
    path.resize(level);
    store(path, level - 1);
  }
}

void Tree::split(Path& path, size_t level) {
  Step& st = path[level];
  Node& n = st.node;
  const size_t half = n.entries.size() / 2;
  Node left;
  left.leaf = n.leaf;
  left.entries.assign(n.entries.begin(), n.entries.begin() + static_cast<ptrdiff_t>(half));
  n.entries.erase(n.entries.begin(), n.entries.begin() + static_cast<ptrdiff_t>(half));
  if (half == 0 || !s_.fits(left) || !s_.fits(n)) {
    throw Error(ErrorCode::kUnsupported, "index keys too long to split a node",
                {s_.where(), -1, ""});
  }
  const uint32_t lp = s_.allocate();
  if (s_.siblings()) {
    left.left = n.left;
    left.right = st.page;
    if (n.left >= 0) {
      Node ln = load(static_cast<uint32_t>(n.left), level);
      ln.right = lp;
      s_.write(static_cast<uint32_t>(n.left), ln, false);
    }
    n.left = lp;
  }
  auto sep = [&](const Node& node, uint32_t page) {
    const Entry& last = node.entries.back();
    return Entry{last.key, s_.interior_recno() ? last.recno : 0, page};
  };
  s_.write(lp, left, false);
  s_.write(st.page, n, false);
  if (level == 0) {
    Node r;
    r.leaf = false;
    r.entries = {sep(left, lp), sep(n, st.page)};
    const uint32_t rp = s_.allocate();
    s_.write(rp, r, true);
    s_.set_root(rp);
    return;
  }
  Step& parent = path[level - 1];
  auto at = parent.node.entries.begin() + static_cast<ptrdiff_t>(parent.index);
  at = parent.node.entries.insert(at, sep(left, lp));
  *(at + 1) = sep(n, st.page);
  path.resize(level);
  store(path, level - 1);
}

void Tree::unlink(Path& path, size_t level) {
  Step& st = path[level];
  if (s_.siblings()) {
    const Node& n = st.node;
    if (n.left >= 0) {
      Node l = load(static_cast<uint32_t>(n.left), level);
      l.right = n.right;
      s_.write(static_cast<uint32_t>(n.left), l, false);
    }
    if (n.right >= 0) {
      Node r = load(static_cast<uint32_t>(n.right), level);
      r.left = n.left;
      s_.write(static_cast<uint32_t>(n.right), r, false);
    }
  }
  s_.release(st.page);
  Step& parent = path[level - 1];
  parent.node.entries.erase(parent.node.entries.begin() + static_cast<ptrdiff_t>(parent.index));
  path.resize(level);
  Step& p = path[level - 1];
  if (p.index >= p.node.entries.size() && !p.node.entries.empty())
    p.index = p.node.entries.size() - 1;
  // The parent's last separator may have changed: store() compares it with the grandparent.
  store(path, level - 1);
}

void Tree::build(NodeStore& store, const std::vector<Entry>& sorted) {
  size_t at = 0;
  build(store, [&](Entry& e) {
    if (at == sorted.size()) return false;
    e = sorted[at++];
    return true;
  });
}

void Tree::build(NodeStore& store, const EntrySource& next) {
  auto too_long = [&] {
    return Error(ErrorCode::kUnsupported, "index key too long for a node", {store.where(), -1, ""});
  };
  // The leaves are written as they fill, so only the level above them is held. Each leaf's
  // page is taken when it is full, before the previous leaf goes out with its link to it:
  // pages come in leaf order, as when a whole level is laid out at once.
  std::vector<Entry> up;
  std::optional<Node> waiting;  // a full leaf whose right neighbour's page is not yet known
  uint32_t waiting_page = 0;
  int64_t left = -1;
  auto put_leaf = [&](Node& n, uint32_t page, int64_t right) {
    if (store.siblings()) {
      n.left = left;
      n.right = right;
    }
    store.write(page, n, false);
    const Entry& last = n.entries.back();
    up.push_back({last.key, store.interior_recno() ? last.recno : 0, page});
    left = page;
  };
  auto full = [&](Node n) {
    const uint32_t page = store.allocate();
    if (waiting) put_leaf(*waiting, waiting_page, page);
    waiting = std::move(n);
    waiting_page = page;
  };
  Node cur;
  Entry e;
  while (next(e)) {
    cur.entries.push_back(e);
    if (store.fits(cur)) continue;
    cur.entries.pop_back();
    if (cur.entries.empty()) throw too_long();
    full(std::move(cur));
    cur = Node{};
    cur.entries.push_back(e);
  }
  if (!waiting) {
    const uint32_t page = store.allocate();
    store.write(page, cur, true);
    store.set_root(page);
    return;
  }
  full(std::move(cur));
  put_leaf(*waiting, waiting_page, -1);

  auto pack = [&](const std::vector<Entry>& entries) {
    std::vector<Node> nodes;
    Node n;
    n.leaf = false;
    for (const Entry& x : entries) {
      n.entries.push_back(x);
      if (!store.fits(n)) {
        n.entries.pop_back();
        if (n.entries.empty()) throw too_long();
        nodes.push_back(std::move(n));
        n = Node{};
        n.leaf = false;
        n.entries.push_back(x);
      }
    }
    nodes.push_back(std::move(n));
    return nodes;
  };
  std::vector<Node> level = pack(up);
  for (;;) {
    std::vector<uint32_t> pages;
    for (size_t i = 0; i < level.size(); ++i) pages.push_back(store.allocate());
    if (store.siblings()) {
      for (size_t i = 0; i < level.size(); ++i) {
        level[i].left = i > 0 ? pages[i - 1] : -1;
        level[i].right = i + 1 < level.size() ? pages[i + 1] : -1;
      }
    }
    if (level.size() == 1) {
      store.write(pages[0], level[0], true);
      store.set_root(pages[0]);
      return;
    }
    up.clear();
    for (size_t i = 0; i < level.size(); ++i) {
      store.write(pages[i], level[i], false);
      const Entry& last = level[i].entries.back();
      up.push_back({last.key, store.interior_recno() ? last.recno : 0, pages[i]});
    }
    level = pack(up);
  }
}

}  // namespace tessaly::dbase::index
