// TTable: a table file opened through the engine, its rows read by number into a few cached
// pages, and the one row being edited or inserted held apart until it is posted.
#include <algorithm>
#include <list>
#include <optional>

#include "data/components.h"
#include "tessaly/env.h"

namespace tessaly::data {
namespace {

// Fields whose values the grid shows but cannot take from typed text: binary contents, and
// numbers the table hands out itself.
bool typed_in(FieldType type) {
  return type != FieldType::kAutoInc && value_kind_of(type) != Value::Kind::kBytes;
}

}  // namespace

struct TTable::Impl {
  struct Page {
    int64_t first = 0;
    std::vector<Row> rows;
  };

  std::unique_ptr<Table> table;
  std::string file;  // as found on disk
  // The password an encrypted table was opened with, so Refresh opens it again unasked.
  std::optional<std::string> password;
  std::vector<ResultColumn> columns;
  int64_t count = 0;  // rows in the table
  // Most recently used first; never more than kCachedPages.
  mutable std::list<Page> pages;
  mutable std::string read_error;

  // The row being changed: a copy of the stored row (edit) or an empty one (insert), and which
  // fields the user set.
  enum class Mode { kBrowse, kEdit, kInsert } mode = Mode::kBrowse;
  Row buffer;
  std::vector<int> changed;
  RowId edit_id = 0;
  int64_t edit_row = -1;       // where the grid shows the row being changed
  int64_t before_insert = -1;  // the current row when the insert began

  const Row& row(int64_t index) const {
    static const Row kNone;
    if (index < 0 || index >= count) return kNone;
    for (auto it = pages.begin(); it != pages.end(); ++it) {
      if (index >= it->first && index < it->first + static_cast<int64_t>(it->rows.size())) {
        pages.splice(pages.begin(), pages, it);
        return pages.front().rows[static_cast<size_t>(index - pages.front().first)];
      }
    }
    Page page;
    page.first = index / kPageRows * kPageRows;
    const int64_t end = std::min(count, page.first + kPageRows);
    for (int64_t i = page.first; i < end; ++i) {
      try {
        page.rows.push_back(table->read(table->row_id(static_cast<uint64_t>(i))));
      } catch (const std::exception& e) {
        // The row shows as empty; the grid reports why once.
        page.rows.push_back(Row(columns.size()));
        if (read_error.empty()) read_error = e.what();
      }
    }
    pages.push_front(std::move(page));
    if (pages.size() > kCachedPages) pages.pop_back();
    return pages.front().rows[static_cast<size_t>(index - pages.front().first)];
  }

  // Opens `file`, asking `ask` for a password only when none was given before.
  std::unique_ptr<Table> open(const PasswordCallback& ask) {
    OpenOptions options;
    options.password = [this, ask](const std::string& path) {
      if (!password && ask) password = ask(path);
      return password;
    };
    return open_table(file, options);
  }

  ~Impl() { forget_password(); }

  // Overwrites the kept password before letting it go, so it does not linger in freed memory.
  void forget_password() {
    if (password) password->assign(password->size(), '\0');
    password.reset();
  }

  // After a write: row ids and positions may all have moved.
  void reread() {
    pages.clear();
    count = static_cast<int64_t>(table->row_count());
  }

  void to_browse() {
    mode = Mode::kBrowse;
    edit_row = -1;
    buffer.clear();
    changed.clear();
  }

  // Where the row with `id` now stands, or -1. New rows of most tables come last, so the search
  // starts from the end.
  int64_t index_of(RowId id) const {
    for (int64_t i = count - 1; i >= 0; --i)
      if (table->row_id(static_cast<uint64_t>(i)) == id) return i;
    return -1;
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
  std::unique_ptr<Table> table = d_->open(db->OnPassword);
  const int64_t count = static_cast<int64_t>(table->row_count());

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
  return d_->row(index);
}

std::string TTable::TakeReadError() {
  return std::exchange(d_->read_error, std::string());
}

size_t TTable::CachedRows() const {
  size_t rows = 0;
  for (const auto& p : d_->pages) rows += p.rows.size();
  return rows;
}

Table* TTable::engineTable() const {
  return d_->table.get();
}

bool TTable::editing() const {
  return d_->mode != Impl::Mode::kBrowse;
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
  d_->edit_id = d_->table->row_id(static_cast<uint64_t>(RecNo()));
  d_->buffer = d_->table->read(d_->edit_id);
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
  Table& t = *d_->table;
  RowId id = 0;
  bool inserted = inserting();
  if (inserted) {
    id = t.insert(d_->buffer);
  } else if (!d_->changed.empty()) {
    Row values;
    for (int f : d_->changed) values.push_back(d_->buffer[f]);
    id = t.update_fields(d_->edit_id, d_->changed, values);
  } else {
    d_->to_browse();
    emit editingChanged();
    return;
  }
  d_->to_browse();
  d_->reread();
  // A keyed table puts the row where its key belongs: the current row follows it.
  int64_t at = d_->index_of(id);
  emit recordsChanged();
  emit editingChanged();
  if (at >= 0 && (inserted || at != RecNo())) setRecNo(at);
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
  d_->to_browse();
  d_->table->remove(d_->table->row_id(static_cast<uint64_t>(RecNo())));
  d_->reread();
  emit recordsChanged();
  emit editingChanged();
  setRecNo(within_rows(RecNo()));
}

void TTable::Refresh() {
  if (!Active()) return;
  Post();
  // A new handle: other programs' changes are seen, which the open one may have cached.
  std::unique_ptr<Table> fresh = d_->open(Database() ? Database()->OnPassword : nullptr);
  d_->table = std::move(fresh);
  d_->reread();
  emit recordsChanged();
  setRecNo(within_rows(RecNo()));
}

}  // namespace tessaly::data
