// TTable: a table file opened through the engine, its rows read by number into a few cached
// pages, and the one row being edited or inserted held apart until it is posted.
//
// Other programs may write the table while it is open here. The grid holds no lock while it
// only shows rows: each page it reads is read under a shared lock, which also brings in what
// others wrote meanwhile. A post takes the exclusive lock and, before writing, reads the
// record again: one changed since the grid read it is not overwritten.
#include <algorithm>
#include <list>
#include <optional>

#include "data/components.h"
#include "data/key_order.h"
#include "tessaly/env.h"
#include "tessaly/interrupt.h"

namespace tessaly::data {
namespace {

// Fields whose values the grid shows but cannot take from typed text: binary contents, and
// numbers the table hands out itself.
bool typed_in(FieldType type) {
  return type != FieldType::kAutoInc && value_kind_of(type) != Value::Kind::kBytes;
}

// Holds `mode` on a table for one piece of work and gives back what was held before. A lock
// already as strong is used as it is. The grid holds nothing between pieces of work, so it
// never sits on a shared lock while it waits for the exclusive one.
class Hold {
 public:
  Hold(Table& table, LockMode mode) : Hold(table, mode, table.lock_mode()) {}
  // Ends with `after` instead: a table opened with a lock lets it go.
  Hold(Table& table, LockMode mode, LockMode after) : table_(table), after_(after) {
    if (mode > table_.lock_mode()) table_.lock(mode);
  }
  ~Hold() {
    try {
      table_.lock(after_);
    } catch (...) {
      // Letting a lock go or stepping down waits for nobody; closing the table drops it anyway.
    }
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Table& table_;
  LockMode after_;
};

Error changed_elsewhere(const std::string& then) {
  return Error(ErrorCode::kBusy,
               "The row was changed by another program since it was read. Refresh to see the "
               "change, then " +
                   then + " again.");
}

// The records of `table` (held under a shared lock) by the values of `field`: read off an index
// led by that field where one lists every record, else sorted. Runs on the worker.
std::vector<RowId> records_in_field_order(Table& table, int field, size_t sort_memory,
                                          bool* by_index) {
  const uint64_t rows = table.row_count();
  std::vector<bool> needed(table.schema().size(), false);
  const std::vector<IndexAccess> indexes = table.access_indexes();
  for (size_t k = 0; k < indexes.size(); ++k) {
    if (indexes[k].fields.empty() || indexes[k].fields[0] != field) continue;
    std::vector<RowId> ids;
    ids.reserve(rows);
    auto cursor = table.index_scan(k, KeyRange{}, &needed);
    while (cursor->next()) {
      check_interrupt();
      ids.push_back(cursor->id());
    }
    if (ids.size() == rows) {
      *by_index = true;
      return ids;
    }
  }
  *by_index = false;
  needed[static_cast<size_t>(field)] = true;
  KeyOrder order(table.schema().collation, sort_memory, table.encrypted());
  auto cursor = table.scan(&needed);
  while (cursor->next()) order.add(cursor->row()[static_cast<size_t>(field)], cursor->id());
  return order.finish();
}

}  // namespace

struct TTable::Impl {
  // A row as read, with the record it came from (none when reading it failed).
  struct Entry {
    std::optional<RowId> id;
    Row row;
  };
  struct Page {
    int64_t first = 0;
    std::vector<Entry> entries;
  };

  std::unique_ptr<Table> table;
  std::string file;  // as found on disk
  // The password an encrypted table was opened with, so Refresh opens it again unasked.
  std::optional<std::string> password;
  // The code page unmarked tables are read in, as it was when the table opened: a refresh or an
  // export reads the table as the grid shows it.
  int codepage = 0;
  std::vector<ResultColumn> columns;
  int64_t count = 0;  // rows in the table
  // Most recently used first; never more than kCachedPages.
  mutable std::list<Page> pages;
  mutable std::string read_error;

  // The row being changed: the stored row as the grid read it, the same with the user's
  // changes (edit; an empty row on insert), and which fields the user set.
  enum class Mode { kBrowse, kEdit, kInsert } mode = Mode::kBrowse;
  Row original;
  Row buffer;
  std::vector<int> changed;
  RowId edit_id = 0;
  int64_t edit_row = -1;       // where the grid shows the row being changed
  int64_t before_insert = -1;  // the current row when the insert began

  // The grid's order: the table's own (sort_field -1), or the records by one field's values,
  // `order` holding each grid row's record (read backwards when descending).
  int sort_field = -1;
  bool descending = false;
  bool by_index = false;  // the order came from an index, not from a sort
  std::vector<RowId> order;
  // A write has moved records and the new order is being worked out: rows drawn meanwhile
  // show empty rather than whatever the old handles now point at.
  bool order_stale = false;
  static constexpr size_t kSortMemory = size_t{32} << 20;

  // The record of grid row `i`. Called with a lock held when the table's own order is shown.
  RowId id_at(int64_t i) const {
    if (sort_field < 0) return table->row_id(static_cast<uint64_t>(i));
    const size_t n = order.size();
    return order.at(descending ? n - 1 - static_cast<size_t>(i) : static_cast<size_t>(i));
  }
  // Where the grid shows record `id` among the table's rows, or -1. Called with a lock held.
  int64_t position_of(RowId id, int64_t hint) const {
    if (sort_field < 0) return index_of(id, hint, count);
    auto it = std::find(order.begin(), order.end(), id);
    if (it == order.end()) return -1;
    const int64_t k = it - order.begin();
    return descending ? static_cast<int64_t>(order.size()) - 1 - k : k;
  }

  const Entry& entry(int64_t index) const {
    static const Entry kNone;
    if (index < 0 || index >= count) return kNone;
    for (auto it = pages.begin(); it != pages.end(); ++it) {
      if (index >= it->first && index < it->first + static_cast<int64_t>(it->entries.size())) {
        pages.splice(pages.begin(), pages, it);
        return pages.front().entries[static_cast<size_t>(index - pages.front().first)];
      }
    }
    Page page;
    page.first = index / kPageRows * kPageRows;
    const int64_t end = std::min(count, page.first + kPageRows);
    read_page(&page, end);
    pages.push_front(std::move(page));
    if (pages.size() > kCachedPages) pages.pop_back();
    return pages.front().entries[static_cast<size_t>(index - pages.front().first)];
  }

  // Fills `page` up to row `end`. A row that cannot be read (rows another program removed since
  // the count was taken among them) shows as empty and the grid reports why once.
  void read_page(Page* page, int64_t end) const {
    page->entries.assign(static_cast<size_t>(end - page->first), Entry{std::nullopt, {}});
    for (Entry& e : page->entries) e.row = Row(columns.size());
    try {
      Hold shared(*table, LockMode::kShared);
      for (int64_t i = page->first; i < end; ++i) {
        Entry& e = page->entries[static_cast<size_t>(i - page->first)];
        if (order_stale) continue;
        try {
          RowId id = id_at(i);
          e.row = table->read(id);
          e.id = id;
        } catch (const std::exception& err) {
          if (read_error.empty()) read_error = err.what();
        }
      }
    } catch (const std::exception& err) {
      // No lock: the page stays empty (until Refresh) rather than waiting again each time a
      // cell of it is drawn.
      if (read_error.empty()) read_error = err.what();
    }
  }

  // Opens `file` under a shared lock, which the caller lets go once it has read what it needs;
  // `ask` is asked for a password only when none was given before.
  std::unique_ptr<Table> open(const PasswordCallback& ask, int lock_timeout_ms, int codepage) {
    OpenOptions options;
    options.codepage = codepage;
    options.password = [this, ask](const std::string& path) {
      if (!password && ask) password = ask(path);
      return password;
    };
    options.lock = LockMode::kShared;
    options.lock_timeout_ms = lock_timeout_ms;
    return open_table(file, options);
  }

  ~Impl() { forget_password(); }

  // Overwrites the kept password before letting it go, so it does not linger in freed memory.
  void forget_password() {
    if (password) password->assign(password->size(), '\0');
    password.reset();
  }

  // After a write, or to see other programs' changes: row ids and positions may all have
  // moved. Called with a lock held.
  void reread() {
    pages.clear();
    count = static_cast<int64_t>(table->row_count());
  }

  void to_browse() {
    mode = Mode::kBrowse;
    edit_row = -1;
    original.clear();
    buffer.clear();
    changed.clear();
  }

  // Where the row with `id` stands among the first `rows`, or -1; `hint` is where it stood
  // when read. New rows of most tables come last, so the search starts from the end. Called
  // with a lock held.
  int64_t index_of(RowId id, int64_t hint, int64_t rows) const {
    if (hint >= 0 && hint < rows && table->row_id(static_cast<uint64_t>(hint)) == id) return hint;
    for (int64_t i = rows - 1; i >= 0; --i)
      if (table->row_id(static_cast<uint64_t>(i)) == id) return i;
    return -1;
  }

  // The record read as `as_read` from `id` at row `at`, as it is stored now; nullopt when it
  // is gone. A keyed table finds it by its key, which others' writes do not move. Called with
  // a lock held; the grid's own count and pages stay as they are (they change on Refresh).
  std::optional<Entry> stored(const Row& as_read, RowId id, int64_t at) {
    std::optional<RowId> now;
    if (const int keys = table->key_fields(); keys > 0) {
      now = table->find_key(Row(as_read.begin(), as_read.begin() + keys));
    } else if (index_of(id, at, static_cast<int64_t>(table->row_count())) >= 0) {
      now = id;
    }
    if (!now) return std::nullopt;
    try {
      return Entry{now, table->read(*now)};
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kNotFound) throw;
      return std::nullopt;
    }
  }

  // Under the exclusive lock, right before a write: where the record read as `as_read` is,
  // unless it was changed or removed since.
  std::optional<RowId> unchanged(const Row& as_read, RowId id, int64_t at) {
    std::optional<Entry> now = stored(as_read, id, at);
    if (!now || now->row != as_read) return std::nullopt;
    return now->id;
  }

  // Refresh while a row is being changed: the typed values are laid over the record as it is
  // stored now, which becomes the row as read. A record another program removed comes back as
  // a new row holding what the user saw, so that nothing typed is lost.
  void rebase() {
    std::optional<Entry> now = stored(original, edit_id, edit_row);
    if (!now) {
      for (size_t f = 0; f < columns.size(); ++f)
        if (columns[f].type == FieldType::kAutoInc) buffer[f] = Value();  // the table numbers it
      mode = Mode::kInsert;
      before_insert = edit_row;
      edit_row = count;
      return;
    }
    original = now->row;
    for (int f : changed) now->row[f] = buffer[f];
    buffer = std::move(now->row);
    edit_id = *now->id;
    edit_row = position_of(edit_id, edit_row);
  }
};

TTable::TTable(QObject* parent) : TDataSet(parent), d_(std::make_unique<Impl>()) {}

TTable::~TTable() = default;

void TTable::Open() {
  if (Active()) return;
  TDatabase* db = Database();
  if (!db) throw Error(ErrorCode::kInvalid, "The table has no database connection");
  if (TableName.empty()) throw Error(ErrorCode::kInvalid, "No table name given");
  db->Open();
  const std::string wanted = path::join(db->Param("PATH"), TableName);
  d_->file = Env::default_env()->resolve(wanted).value_or(wanted);
  d_->forget_password();
  d_->codepage = CodePage;
  std::unique_ptr<Table> table;
  int64_t count = 0;
  // The grid shows nothing of this table yet, so the worker has it to itself.
  db->runLong("Opening " + TableName, [&] {
    table = d_->open(db->OnPassword, LockTimeoutMs, CodePage);
    count = static_cast<int64_t>(table->row_count());
    table->lock(LockMode::kNone);
  });

  d_->table = std::move(table);
  d_->count = count;
  d_->columns.clear();
  for (const Field& f : d_->table->schema().fields())
    d_->columns.push_back(ResultColumn{f.name, f.type, f.size, f.decimals});
  setActive(true);
  setRecNo(count > 0 ? 0 : -1);
}

void TTable::release() {
  d_->to_browse();
  d_->sort_field = -1;
  d_->descending = false;
  d_->order = {};
  d_->pages.clear();
  d_->read_error.clear();
  d_->columns.clear();
  d_->count = 0;
  d_->table.reset();
  d_->forget_password();
}

bool TTable::CanModify() const {
  return Active() && !d_->table->read_only();
}

bool TTable::CanModifyField(int field) const {
  return CanModify() && field >= 0 && field < static_cast<int>(d_->columns.size()) &&
         typed_in(d_->columns[field].type);
}

const std::vector<ResultColumn>& TTable::Fields() const {
  return Active() ? d_->columns : TDataSet::Fields();
}

int64_t TTable::RowsKnown() const {
  return d_->count + (inserting() ? 1 : 0);
}

const Row& TTable::RowAt(int64_t index) const {
  if (editing() && index == d_->edit_row) return d_->buffer;
  return d_->entry(index).row;
}

std::string TTable::TakeReadError() {
  return std::exchange(d_->read_error, std::string());
}

size_t TTable::CachedRows() const {
  size_t rows = 0;
  for (const auto& p : d_->pages) rows += p.entries.size();
  return rows;
}

Table* TTable::engineTable() const {
  return d_->table.get();
}

bool TTable::editing() const {
  return d_->mode != Impl::Mode::kBrowse;
}

bool TTable::Modified() const {
  return editing() && !d_->changed.empty();
}

bool TTable::inserting() const {
  return d_->mode == Impl::Mode::kInsert;
}

void TTable::Edit() {
  if (!Active() || editing()) return;
  if (!CanModify()) {
    throw Error(ErrorCode::kReadOnly,
                "table " + TableName + " cannot be modified: " + d_->table->read_only_reason());
  }
  if (RecNo() < 0) return Insert();  // an empty table: the first row is a new one
  // The row as the grid shows it: what a post checks the stored record against.
  Impl::Entry as_read = d_->entry(RecNo());
  if (!as_read.id) {
    // Its page could not be read (the grid said why): read the row now, or fail as it does.
    Hold shared(*d_->table, LockMode::kShared);
    as_read.id = d_->id_at(RecNo());
    as_read.row = d_->table->read(*as_read.id);
  }
  d_->edit_id = *as_read.id;
  d_->original = as_read.row;
  d_->buffer = std::move(as_read.row);
  d_->changed.clear();
  d_->edit_row = RecNo();
  d_->mode = Impl::Mode::kEdit;
  emit editingChanged();
}

void TTable::Insert() {
  if (!Active()) return;
  if (editing()) Post();
  if (!CanModify()) Edit();  // throws the reason
  d_->buffer = Row(d_->columns.size());
  d_->changed.clear();
  d_->before_insert = RecNo();
  d_->edit_row = d_->count;
  d_->mode = Impl::Mode::kInsert;
  emit recordsChanged();  // one row more
  emit editingChanged();
  setRecNo(d_->count);
}

void TTable::SetFieldText(int field, const std::string& text) {
  if (!Active()) return;
  if (field < 0 || field >= static_cast<int>(d_->columns.size()))
    throw Error(ErrorCode::kInvalid,
                "table " + TableName + " has no field number " + std::to_string(field + 1));
  if (!editing()) Edit();
  if (!typed_in(d_->columns[field].type)) {
    throw Error(ErrorCode::kReadOnly, "field " + d_->columns[field].name + " of table " +
                                          TableName + " cannot be typed in");
  }
  Value typed = text.empty() ? Value() : Value::text(text);
  d_->buffer[field] =
      value_for_field(typed, d_->table->schema()[field], *d_->table, d_->edit_row + 1);
  if (std::find(d_->changed.begin(), d_->changed.end(), field) == d_->changed.end())
    d_->changed.push_back(field);
  emit rowChanged(d_->edit_row);
}

void TTable::Post() {
  if (!editing()) return;
  const bool inserted = inserting();
  if (!inserted && d_->changed.empty()) {
    d_->to_browse();
    emit editingChanged();
    return;
  }
  Table& t = *d_->table;
  int64_t at = -1;
  RowId id = 0;
  {
    // Any failure from here on leaves the row as typed, still being changed.
    Hold exclusive(t, LockMode::kExclusive);
    if (inserted) {
      id = t.insert(d_->buffer);
    } else {
      std::optional<RowId> stored = d_->unchanged(d_->original, d_->edit_id, d_->edit_row);
      if (!stored) throw changed_elsewhere("post it");
      Row values;
      for (int f : d_->changed) values.push_back(d_->buffer[f]);
      id = t.update_fields(*stored, d_->changed, values);
    }
    d_->to_browse();
    d_->reread();
    if (d_->sort_field < 0)
      at = d_->index_of(id, -1, d_->count);
    else
      d_->order_stale = true;
  }
  if (d_->sort_field >= 0) at = reorder(id);
  emit recordsChanged();
  emit editingChanged();
  // A keyed table puts the row where its key belongs, a sorted view where its value does: the
  // current row follows it.
  setRecNo(at >= 0 ? at : within_rows(RecNo()));
}

void TTable::Cancel() {
  if (!editing()) return;
  bool inserted = inserting();
  d_->to_browse();
  emit recordsChanged();
  emit editingChanged();
  if (inserted) setRecNo(within_rows(d_->before_insert));
}

void TTable::Delete() {
  if (!Active()) return;
  if (inserting()) return Cancel();  // the new row is not in the table yet
  if (!CanModify()) Edit();          // throws the reason
  if (RecNo() < 0) return;
  const Impl::Entry as_read =
      editing() ? Impl::Entry{d_->edit_id, d_->original} : d_->entry(RecNo());
  Table& t = *d_->table;
  {
    Hold exclusive(t, LockMode::kExclusive);
    std::optional<RowId> stored;
    if (as_read.id) {
      stored = d_->unchanged(as_read.row, *as_read.id, RecNo());
      if (!stored) throw changed_elsewhere("delete it");
    } else {
      // The grid could not read the row. A damaged record may still be removed; one that reads
      // now was never seen.
      stored = d_->id_at(RecNo());
      bool readable = true;
      try {
        t.read(*stored);
      } catch (const Error&) {
        readable = false;
      }
      if (readable) throw changed_elsewhere("delete it");
    }
    t.remove(*stored);
    d_->to_browse();
    d_->reread();
    if (d_->sort_field >= 0) d_->order_stale = true;
  }
  if (d_->sort_field >= 0) reorder(std::nullopt);
  emit recordsChanged();
  emit editingChanged();
  setRecNo(within_rows(RecNo()));
}

void TTable::Refresh() {
  if (!Active()) return;
  // A new handle: nothing the old one kept can hide what other programs wrote. Failing to open
  // it leaves everything as it was, the row being changed included.
  reopen("Refreshing " + TableName, d_->sort_field);
  {
    Hold held(*d_->table, LockMode::kShared, LockMode::kNone);
    d_->reread();
    if (d_->mode == Impl::Mode::kEdit) d_->rebase();
    if (d_->mode == Impl::Mode::kInsert) d_->edit_row = d_->count;
  }
  emit recordsChanged();
  emit editingChanged();
  setRecNo(editing() ? d_->edit_row : within_rows(RecNo()));
}

}  // namespace tessaly::data

namespace tessaly::data {

void TTable::reopen(const std::string& what, int field) {
  std::unique_ptr<Table> fresh;
  std::vector<RowId> ids;
  bool by_index = false;
  // The new handle is the worker's alone until it takes the old one's place here; the grid
  // goes on reading the old one meanwhile.
  const PasswordCallback ask = Database() ? Database()->OnPassword : nullptr;
  auto work = [&] {
    fresh = d_->open(ask, LockTimeoutMs, d_->codepage);
    fresh->row_count();
    if (field >= 0) ids = records_in_field_order(*fresh, field, Impl::kSortMemory, &by_index);
  };
  if (Database())
    Database()->runLong(what, work);
  else
    work();
  d_->table = std::move(fresh);
  d_->sort_field = field;
  d_->order = std::move(ids);
  d_->by_index = by_index;
  d_->order_stale = false;
}

int64_t TTable::reorder(std::optional<RowId> id) {
  try {
    reopen("Sorting " + TableName, d_->sort_field);
  } catch (const std::exception&) {
    // The write is done all the same; a sort stopped or failed leaves the table's own order.
    d_->sort_field = -1;
    d_->order.clear();
    d_->order_stale = false;
  }
  Hold held(*d_->table, LockMode::kShared, LockMode::kNone);
  d_->reread();
  return id ? d_->position_of(*id, -1) : -1;
}

void TTable::SortBy(int field, bool descending) {
  if (!Active()) return;
  if (field >= static_cast<int>(d_->columns.size()))
    throw Error(ErrorCode::kInvalid,
                "table " + TableName + " has no field number " + std::to_string(field + 1));
  if (editing()) Post();
  RowId current = 0;
  bool has_current = false;
  if (RecNo() >= 0) {
    if (const std::optional<RowId> id = d_->entry(RecNo()).id) {
      current = *id;
      has_current = true;
    }
  }
  if (field < 0) {
    d_->sort_field = -1;
    d_->order = {};
  } else if (field != d_->sort_field) {
    reopen("Sorting " + TableName, field);  // stopped or failed: the order shown stays
  }
  d_->descending = field >= 0 && descending;
  int64_t at = -1;
  {
    Hold held(*d_->table, LockMode::kShared, LockMode::kNone);
    d_->reread();
    if (has_current) at = d_->position_of(current, -1);
  }
  emit recordsChanged();
  // The current record stays current wherever the order puts it.
  setRecNo(at >= 0 ? at : within_rows(0));
}

void TTable::ReadRows(int64_t from, int64_t to,
                      const std::function<bool(int64_t, const Row&)>& each) {
  if (!Active()) return;
  const PasswordCallback ask = Database() ? Database()->OnPassword : nullptr;
  // Opened under a shared lock, held while the rows are read.
  std::unique_ptr<Table> own = d_->open(ask, LockTimeoutMs, d_->codepage);
  if (d_->sort_field >= 0) {
    to = std::min<int64_t>(to, static_cast<int64_t>(d_->order.size()));
    for (int64_t i = std::max<int64_t>(from, 0); i < to; ++i) {
      check_interrupt();
      if (!each(i, own->read(d_->id_at(i)))) return;
    }
    return;
  }
  auto cursor = own->scan();
  for (int64_t i = 0; i < to && cursor->next(); ++i) {
    check_interrupt();
    if (i >= from && !each(i, cursor->row())) return;
  }
}

std::vector<std::string> TTable::Warnings() const {
  return d_->table ? d_->table->warnings() : std::vector<std::string>();
}

int TTable::SortField() const {
  return d_->sort_field;
}

bool TTable::SortDescending() const {
  return d_->descending;
}

bool TTable::SortedByIndex() const {
  return d_->sort_field >= 0 && d_->by_index;
}

}  // namespace tessaly::data
