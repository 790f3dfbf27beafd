#include "dbase/dbf_table.h"

#include <algorithm>

#include "dbase/format.h"
#include "dbase/language_driver.h"
#include "tessaly/error.h"
#include "tessaly/interrupt.h"

namespace tessaly::dbase {
namespace {

constexpr size_t kMaxWarnings = 100;

std::string hex2(uint8_t b) {
  const char* digits = "0123456789ABCDEF";
  return {digits[b >> 4], digits[b & 15]};
}

constexpr size_t kChunkBytes = 256 * 1024;  // a scan reads this much at a time

// Sequential scan: reads whole chunks of records and decodes the wanted fields of the
// visible ones.
class DbfCursor : public Cursor {
 public:
  DbfCursor(DbfTable* table, const std::vector<bool>* needed,
            std::vector<DbfTable::RawTest> tests = {})
      : table_(table), tests_(std::move(tests)), plan_(table->plan(needed)) {
    row_.resize(table->schema().size());
    per_chunk_ = std::max<uint32_t>(1, static_cast<uint32_t>(kChunkBytes / table->stride()));
  }

  bool next() override {
    const uint32_t stride = table_->stride();
    while (true) {
      if (pos_ >= in_chunk_) {
        if (!load()) return false;
      }
      const char* rec = buffer_.data() + static_cast<size_t>(pos_) * stride;
      uint32_t recno = first_ + pos_;
      ++pos_;
      if (rec[0] == '*') continue;
      if (!tests_.empty() && !table_->passes(rec, tests_, &scratch_)) continue;
      id_ = recno;
      rec_ = rec;
      table_->decode(rec, recno, plan_, &row_);
      return true;
    }
  }
  RowId id() const override { return id_; }
  const Row& row() const override { return row_; }
  const char* record() const { return rec_; }

 private:
  bool load() {
    uint32_t start = first_ + in_chunk_;
    uint32_t records = table_->records();
    if (start > records) return false;
    uint32_t n = std::min<uint32_t>(per_chunk_, records - start + 1);
    if (n == 0) return false;
    const uint32_t stride = table_->stride();
    buffer_.resize(static_cast<size_t>(n) * stride);
    uint64_t offset = table_->layout().header_length + static_cast<uint64_t>(start - 1) * stride;
    size_t got = table_->data_file().read_at(offset, buffer_.data(), buffer_.size());
    n = static_cast<uint32_t>(got / stride);
    if (n == 0) return false;
    first_ = start;
    in_chunk_ = n;
    pos_ = 0;
    return true;
  }

  DbfTable* table_;
  std::vector<DbfTable::RawTest> tests_;
  Value scratch_;
  std::vector<DecodeStep> plan_;  // the schema columns decoded
  Row row_;
  std::string buffer_;
  uint32_t per_chunk_ = 1;
  uint32_t first_ = 1;  // record number of buffer_[0]
  uint32_t in_chunk_ = 0;
  uint32_t pos_ = 0;
  const char* rec_ = nullptr;  // in buffer_: the record the cursor stands on
  RowId id_ = 0;
};

}  // namespace

DbfTable::DbfTable(const std::string& path, const OpenOptions& opts)
    : path_(path),
      env_(opts.env ? opts.env : Env::default_env()),
      read_only_(opts.read_only),
      unmarked_codepage_(opts.codepage) {
  lock_ =
      std::make_unique<TableLock>(env_, path_, dbase_lock_scheme(env_, path_), opts.lock_timeout_ms,
                                  [this](const std::vector<std::string>& names) {
                                    return dbase::format().files_in(path_, names);
                                  });
  // The lock comes before the first byte is read; a journal left by a writer that died is
  // rolled back under it, whatever lock the caller wants.
  if (opts.lock != LockMode::kNone) {
    lock_->acquire(opts.lock);
  } else if (TableLock::left_behind(env_, path_)) {
    lock_->acquire(LockMode::kShared);
    lock_->acquire(LockMode::kNone);
  }
  open_files();
}

void DbfTable::lock(LockMode mode) {
  if (batch_ && mode != LockMode::kExclusive)
    throw Error(ErrorCode::kInvalid, "a transaction is open", ErrorPlace{path_, -1, ""});
  if (lock_->acquire(mode)) reload_after_rollback();
}

bool DbfTable::lock_if_unchanged(LockMode mode) {
  if (batch_) throw Error(ErrorCode::kInvalid, "a transaction is open", ErrorPlace{path_, -1, ""});
  return !lock_->acquire(mode);
}

DbfTable::~DbfTable() = default;

void DbfTable::warn(const std::string& what) {
  if (warned_.count(what)) return;
  if (warnings_.size() < kMaxWarnings) {
    warned_.insert(what);
    warnings_.push_back(what);
  } else {
    ++dropped_warnings_;
  }
}

void DbfTable::refuse(const std::string& why) {
  if (!reason_.empty()) reason_ += "; ";
  reason_ += why;
}

std::vector<std::string> DbfTable::warnings() const {
  std::vector<std::string> out = warnings_;
  if (dropped_warnings_)
    out.push_back(std::to_string(dropped_warnings_) + " more problems are not listed");
  return out;
}

void DbfTable::open_files() {
  std::unique_ptr<File> file;
  if (read_only_) {
    file = env_->open(path_, OpenMode::kRead);
  } else {
    try {
      file = env_->open(path_, OpenMode::kReadWrite);
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kIo) throw;
      file = env_->open(path_, OpenMode::kRead);
      refuse("the file cannot be opened for writing (" + e.bare_message() + ")");
    }
  }
  dbf_ = std::make_unique<TxFile>(std::move(file));
  header_ = read_header(*dbf_);
  records_ = header_.records;
  for (const std::string& w : header_.warnings) warn(w);
  for (const std::string& d : header_.damage) refuse(d);
  choose_codepage();
  TableLayout& t = header_.layout;
  for (FieldLayout& f : t.fields) f.name = codepage_->to_utf8(f.name);
  codec_ = std::make_unique<FieldCodec>(t);

  std::vector<Field> fields;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    if (t.fields[i].hidden) continue;
    columns_.push_back(i);
    fields.push_back(schema_field(t.fields[i], t.version));
  }
  schema_ = Schema(std::move(fields));
  schema_.collation = collation_for_language_driver(t.language_driver);
  next_autoinc_.assign(columns_.size(), std::nullopt);
  full_plan_ = plan(nullptr);
  open_memo();
  open_index();
}

CreateOptions DbfTable::create_options() const {
  CreateOptions o;
  o.codepage = codepage_ ? codepage_->windows_number() : 0;
  o.language_driver = header_.layout.language_driver;
  // dBASE III and IV tables let the field types choose again (a new column may need IV);
  // FoxPro and dBASE 7 tables stay what they are.
  const uint8_t v = header_.layout.version;
  if (is_foxpro(v) || is_level7(v)) o.version = v;
  return o;
}

void DbfTable::choose_codepage() {
  TableLayout& t = header_.layout;
  // A .cpg file beside the table names its page (GDAL and QGIS write one, often for pages no
  // language driver byte names, UTF-8 first of all) and wins over the byte, as in those programs.
  if (auto cpg = env_->resolve(path::replace_extension(path_, ".cpg"))) {
    std::string text(64, '\0');
    try {
      text.resize(env_->open(*cpg, OpenMode::kRead)->read_at(0, text.data(), text.size()));
    } catch (const Error& e) {
      text.clear();
      warn("code page file " + path::filename(*cpg) + " cannot be read (" + e.bare_message() + ")");
    }
    if (!text.empty()) {
      int cp = CodePage::number_for_name(text);
      if (cp != 0) codepage_ = CodePage::for_windows(cp);
      if (!codepage_)
        warn("code page file " + path::filename(*cpg) + " names an unknown code page \"" +
             text.substr(0, text.find_first_of("\r\n")) + "\"");
    }
  }
  int cp = codepage_ ? 0 : codepage_for_language_driver(t.language_driver);
  if (!codepage_ && cp == 0 && t.language_driver != 0)
    warn("unknown language driver byte 0x" + hex2(t.language_driver) +
         "; text is read as code page " +
         std::to_string(unmarked_codepage_ ? unmarked_codepage_ : kDefaultCodePage));
  if (cp != 0) {
    codepage_ = CodePage::for_windows(cp);
    if (!codepage_)
      warn("code page " + std::to_string(cp) + " of the language driver is not available; " +
           "text is read as code page " + std::to_string(kDefaultCodePage));
  }
  // Nothing says the page: the one the user chose for such tables, else Windows ANSI.
  if (!codepage_ && unmarked_codepage_ != 0) {
    codepage_ = CodePage::for_windows(unmarked_codepage_);
    if (!codepage_)
      warn("code page " + std::to_string(unmarked_codepage_) + " is not available; " +
           "text is read as code page " + std::to_string(kDefaultCodePage));
  }
  if (!codepage_) codepage_ = CodePage::for_windows(kDefaultCodePage);
  if (!codepage_) throw Error(ErrorCode::kUnsupported, "code page 1252 is not available");
  t.codepage = codepage_.get();
}

void DbfTable::open_memo() {
  const TableLayout& t = header_.layout;
  bool wants = false;
  for (const FieldLayout& f : t.fields) wants = wants || codec_->is_memo(f);
  if (!wants) return;
  bool fox = is_foxpro(t.version);
  struct Candidate {
    const char* ext;
    MemoKind kind;
  };
  MemoKind dbt = has_dbase4_memo(t.version) ? MemoKind::kDbt4 : MemoKind::kDbt3;
  std::vector<Candidate> candidates = {{".fpt", MemoKind::kFpt}, {".dbt", dbt}};
  if (!fox) std::swap(candidates[0], candidates[1]);
  for (const Candidate& c : candidates) {
    auto found = env_->resolve(path::replace_extension(path_, c.ext));
    if (!found) continue;
    try {
      auto f = env_->open(*found, read_only() ? OpenMode::kRead : OpenMode::kReadWrite);
      memo_ = std::make_unique<MemoFile>(std::make_unique<TxFile>(std::move(f)), c.kind);
    } catch (const Error& e) {
      warn("memo file " + *found + ": " + e.bare_message());
      refuse("the memo file " + *found + " cannot be used (" + e.bare_message() + ")");
    }
    return;
  }
  std::string expected = path::filename(path::replace_extension(path_, candidates[0].ext));
  warn("memo file " + expected + " is missing; memo fields read as NULL");
  refuse("its memo file " + expected + " is missing");
}

void DbfTable::open_index() {
  try {
    index_ = IndexSet::open(*env_, header_.layout, read_only());
  } catch (const Error& e) {
    warn("production index: " + e.bare_message());
    refuse("its production index cannot be read (" + e.bare_message() + ")");
    return;
  }
  if (index_ && !index_->unsupported_reason().empty()) refuse(index_->unsupported_reason());
}

std::vector<DecodeStep> DbfTable::plan(const std::vector<bool>* needed) const {
  std::vector<DecodeStep> out;
  for (size_t c = 0; c < columns_.size(); ++c)
    if (!needed || c >= needed->size() || (*needed)[c])
      out.push_back(codec_->step(header_.layout.fields[columns_[c]], c));
  return out;
}

void DbfTable::decode(const char* rec, uint32_t recno, const std::vector<DecodeStep>& plan,
                      Row* row) {
  codec_->decode_record(plan, rec, memo_.get(), row, &problems_);
  if (problems_.empty()) return;
  for (const FieldCodec::Problem& p : problems_)
    warn(path_ + ": record " + std::to_string(recno) + ", field " + p.step->field->name + ": " +
         p.what);
  problems_.clear();
}

std::string DbfTable::read_record(uint32_t recno) {
  std::string rec(header_.stride, '\0');
  uint64_t offset =
      header_.layout.header_length + static_cast<uint64_t>(recno - 1) * header_.stride;
  dbf_->read_exact(offset, rec.data(), rec.size());
  return rec;
}

void DbfTable::check_recno(RowId id) const {
  if (id < 1 || id > records_)
    throw Error(ErrorCode::kNotFound,
                "record " + std::to_string(id) + " does not exist (the table has " +
                    std::to_string(records_) + " records)",
                ErrorPlace{path_, static_cast<int64_t>(id), ""});
}

void DbfTable::ensure_row_map() {
  if (row_map_ready_) return;
  row_map_.clear();
  uint64_t odd_flags = 0;
  // A pass over every record: opening a large table for its row count may be stopped here.
  record_source()([&](uint32_t, std::string_view rec) {
    check_interrupt();
    if (rec[0] != ' ' && rec[0] != '*') ++odd_flags;
    row_map_.append(rec[0] == '*');
  });
  if (odd_flags)
    warn(std::to_string(odd_flags) +
         " records have a deletion flag that is neither blank nor '*'; they are read as not "
         "deleted");
  row_map_ready_ = true;
}

uint64_t DbfTable::row_count() {
  ensure_row_map();
  return row_map_.visible();
}

RowId DbfTable::row_id(uint64_t index) {
  ensure_row_map();
  if (index >= row_map_.visible())
    throw Error(ErrorCode::kNotFound,
                "row " + std::to_string(index + 1) + " does not exist (the table shows " +
                    std::to_string(row_map_.visible()) + " rows)",
                ErrorPlace{path_, -1, ""});
  return row_map_.recno_of(index);
}

Row DbfTable::read(RowId id) {
  check_recno(id);
  std::string rec = read_record(static_cast<uint32_t>(id));
  Row row(columns_.size());
  decode(rec.data(), static_cast<uint32_t>(id), full_plan_, &row);
  return row;
}

std::unique_ptr<Cursor> DbfTable::scan(const std::vector<bool>* needed) {
  return std::make_unique<DbfCursor>(this, needed);
}

const char* DbfTable::scanned_record(const Cursor& scan) {
  return static_cast<const DbfCursor&>(scan).record();
}

std::unique_ptr<Cursor> DbfTable::scan_where(const std::vector<bool>* needed,
                                             const std::vector<FieldTest>& tests) {
  return std::make_unique<DbfCursor>(this, needed, prepare_tests(tests));
}

namespace {

// The live records among a list of record numbers, read one by one.
class DbfListCursor : public Cursor {
 public:
  DbfListCursor(DbfTable* t, std::vector<uint32_t> recnos, const std::vector<bool>* needed,
                std::function<std::string(uint32_t)> read)
      : t_(t), recnos_(std::move(recnos)), plan_(t->plan(needed)), read_(std::move(read)) {
    row_.resize(t->schema().size());
  }
  bool next() override {
    while (at_ < recnos_.size()) {
      const uint32_t recno = recnos_[at_++];
      if (recno < 1 || recno > t_->records()) continue;
      const std::string rec = read_(recno);
      if (rec.empty() || rec[0] == '*') continue;  // deleted
      t_->decode(rec.data(), recno, plan_, &row_);
      id_ = recno;
      return true;
    }
    return false;
  }
  RowId id() const override { return id_; }
  const Row& row() const override { return row_; }

 private:
  DbfTable* t_;
  std::vector<uint32_t> recnos_;
  std::vector<DecodeStep> plan_;
  std::function<std::string(uint32_t)> read_;
  size_t at_ = 0;
  RowId id_ = 0;
  Row row_;
};

}  // namespace

std::vector<IndexAccess> DbfTable::access_indexes() {
  std::vector<IndexAccess> out;
  if (!index_) return out;
  for (const IndexSpec& s : index_->specs()) {
    // A tag keyed by an expression, limited by FOR, in reverse order, or "unique" (listing
    // only the first record of each key) cannot answer for every record.
    if (s.fields.size() != 1 || !s.filter.empty() || s.descending || (s.unique && !s.distinct))
      continue;
    auto f = schema_.find(s.fields[0]);
    if (!f) continue;
    IndexAccess a;
    a.name = s.name;
    a.fields = {static_cast<int>(*f)};
    a.unique = s.distinct;
    out.push_back(std::move(a));
  }
  return out;
}

std::unique_ptr<Cursor> DbfTable::index_scan(size_t index, const KeyRange& range,
                                             const std::vector<bool>* needed) {
  std::vector<IndexAccess> all = access_indexes();
  if (index >= all.size()) return Table::index_scan(index, range, needed);
  catch_up_index();
  const FieldLayout& f = header_.layout.fields[columns_[all[index].fields[0]]];
  // A bound is the record the tag would find the value in; one the field cannot hold leaves
  // its end open (the caller tests again).
  auto record_with = [&](const std::optional<Value>& v) -> std::optional<std::string> {
    if (!v || v->is_null()) return std::nullopt;
    std::string rec(header_.stride, ' ');
    try {
      codec_->encode(f, *v, rec.data(), 0);
    } catch (const Error& e) {
      if (e.code() == ErrorCode::kInvalid) return std::nullopt;
      throw;
    }
    return rec;
  };
  std::optional<std::string> low = record_with(range.low), high = record_with(range.high);
  std::vector<uint32_t> recnos;
  const bool point = range.low && range.high && !range.low->is_null() &&
                     Value::compare(*range.low, *range.high) == 0;
  if (!(point && !low))
    recnos = index_->range(all[index].name, low ? &*low : nullptr, range.low_inclusive,
                           high ? &*high : nullptr, range.high_inclusive);
  return std::make_unique<DbfListCursor>(this, std::move(recnos), needed,
                                         [this](uint32_t r) { return read_record(r); });
}

std::vector<DbfTable::RawTest> DbfTable::prepare_tests(const std::vector<FieldTest>& tests) const {
  std::vector<RawTest> out;
  for (const FieldTest& t : tests) {
    if (t.field < 0 || static_cast<size_t>(t.field) >= columns_.size()) continue;
    const FieldLayout& f = header_.layout.fields[columns_[t.field]];
    if (codec_->is_memo(f)) continue;  // a memo is read from its own file
    RawTest r{t, codec_->step(f, 0), std::nullopt};
    if (f.type == 'C' && t.ascii_text()) r.stored.emplace(t);
    out.push_back(std::move(r));
  }
  return out;
}

bool DbfTable::passes(const char* rec, const std::vector<RawTest>& tests, Value* scratch) const {
  std::string problem;
  for (const RawTest& r : tests) {
    const FieldLayout& f = *r.step.field;
    if (r.stored) {
      if (codec_->is_null(f, rec)) return false;
      // Decoding drops trailing blanks and NULs alike.
      if (!(*r.stored)(std::string_view(rec + f.offset, f.length), true)) return false;
      continue;
    }
    codec_->decode_step(r.step, rec, nullptr, scratch, &problem);
    // A value that cannot be read is left to the full decoding, which reports it.
    if (!problem.empty()) return true;
    if (r.test.test(*scratch) == 0) return false;
  }
  return true;
}

RecordSource DbfTable::record_source() {
  return [this](const std::function<void(uint32_t, std::string_view)>& fn) {
    const uint32_t stride = header_.stride;
    uint32_t per_chunk = std::max<uint32_t>(1, static_cast<uint32_t>(kChunkBytes / stride));
    std::string buffer;
    for (uint32_t start = 1; start <= records_; start += per_chunk) {
      uint32_t n = std::min(per_chunk, records_ - start + 1);
      buffer.resize(static_cast<size_t>(n) * stride);
      dbf_->read_exact(header_.layout.header_length + static_cast<uint64_t>(start - 1) * stride,
                       buffer.data(), buffer.size());
      for (uint32_t i = 0; i < n; ++i)
        fn(start + i, std::string_view(buffer.data() + static_cast<size_t>(i) * stride,
                                       header_.layout.record_length));
    }
  };
}

}  // namespace tessaly::dbase
