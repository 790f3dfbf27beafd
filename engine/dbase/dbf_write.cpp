// Writes to an open .dbf table: single changes and batches, each all or nothing.
#include <algorithm>

#include "core/byte_order.h"
#include "dbase/dbf_table.h"
#include "tessaly/error.h"

namespace tessaly::dbase {
void DbfTable::check_writable() const {
  if (read_only_)
    throw Error(ErrorCode::kReadOnly, "the table is open read-only", ErrorPlace{path_, -1, ""});
  if (!reason_.empty())
    throw Error(ErrorCode::kReadOnly, "the table may only be read: " + reason_,
                ErrorPlace{path_, -1, ""});
}

std::vector<TxFile*> DbfTable::tx_files() {
  std::vector<TxFile*> files = {dbf_.get()};
  if (memo_) files.push_back(&memo_->file());
  if (index_)
    for (TxFile* f : index_->files()) files.push_back(f);
  return files;
}

void DbfTable::reload_after_rollback() {
  // The files are back as they were; so must be everything kept from them.
  Header fresh = read_header(*dbf_);
  records_ = fresh.records;
  row_map_ready_ = false;
  index_behind_ = false;
  batch_index_changes_ = 0;
  index_follows_ = false;
  next_autoinc_.assign(columns_.size(), std::nullopt);
  if (memo_) memo_->reload();
  if (index_) {
    try {
      index_ = IndexSet::open(*env_, header_.layout, false);
    } catch (const Error& e) {
      refuse("its production index cannot be read after an undone write (" + e.bare_message() +
             ")");
    }
  }
}

void DbfTable::run_write(const std::function<void()>& body) {
  run_write([&](Transaction&) { body(); }, {});
}

void DbfTable::run_write(const std::function<void(Transaction&)>& body,
                         std::vector<std::string> to_create) {
  check_writable();
  if (batch_) {
    try {
      body(*batch_);
    } catch (...) {
      // A failed write inside a batch undoes the whole batch: the files never hold half of it.
      try {
        rollback();
      } catch (...) {
        // The first error is the one to report; the journal stays for the next open.
      }
      throw;
    }
    return;
  }
  TableLock::WriteScope write_lock(lock_.get());
  if (write_lock.changed()) reload_after_rollback();
  Transaction tx(env_, path_, tx_files(), std::move(to_create));
  try {
    body(tx);
    tx.commit();
  } catch (...) {
    try {
      tx.rollback();
    } catch (...) {
    }
    reload_after_rollback();
    throw;
  }
}

void DbfTable::begin() {
  check_writable();
  if (batch_)
    throw Error(ErrorCode::kInvalid, "a transaction is already open", ErrorPlace{path_, -1, ""});
  if (lock_->begin_write()) reload_after_rollback();
  try {
    batch_ = std::make_unique<Transaction>(env_, path_, tx_files());
  } catch (...) {
    lock_->end_write();
    throw;
  }
  batch_stamp_ = 0;
  batch_index_changes_ = 0;
  index_behind_ = false;
  index_follows_ = false;
}

void DbfTable::commit() {
  if (!batch_) return;
  catch_up_index();
  try {
    batch_->commit();
  } catch (...) {
    batch_.reset();
    reload_after_rollback();
    lock_->end_write();
    throw;
  }
  batch_.reset();
  lock_->end_write();
}

void DbfTable::rollback() {
  if (!batch_) return;
  std::unique_ptr<Transaction> tx = std::move(batch_);
  try {
    tx->rollback();
  } catch (...) {
    reload_after_rollback();
    lock_->end_write();
    throw;
  }
  reload_after_rollback();
  lock_->end_write();
}

void DbfTable::stamp_header(uint32_t count) {
  // Within a batch the date cannot change meaningfully (it is read once, the clock costing
  // more than the rest of a row's insert); the count is what must be kept.
  if (batch_ && batch_stamp_ == count + 1) return;
  if (batch_) {
    if (batch_stamp_ == 0) batch_today_ = local_today();
    batch_stamp_ = count + 1;
  }
  char b[7];
  put_update_stamp(b, batch_ ? batch_today_ : local_today(), count);
  dbf_->write_at(1, b, sizeof b);
}

namespace {

// A batch leaves its tags to one rebuild once it has changed the entries of more than one
// record in kRowByRowShare of the table, and of kRowByRowMin records at least. Measured on 1M
// orders with one numeric tag: a rebuild costs about 1 us per record (it reads the records once
// and sorts in bounded memory); a change made row by row costs about 8 us while the tag fits
// the transaction's buffers (20k records) and 20-30 us once it does not, each full buffer then
// costing a sync and a write of chunks of the index. Switching at a twentieth spends about what
// the rebuild costs before it starts, so no batch pays much more than twice the cheaper way.
// Below the minimum either way takes milliseconds, and row by row journals only the pages it
// changes, not the whole index file.
constexpr uint64_t kRowByRowMin = 256;
constexpr uint64_t kRowByRowShare = 20;

}  // namespace

void DbfTable::note_index_change() {
  if (!batch_ || index_follows_) return;
  ++batch_index_changes_;
  if (batch_index_changes_ < kRowByRowMin || batch_index_changes_ * kRowByRowShare <= records_)
    return;
  // A tag that refuses repeated keys refuses them row by row, in the middle of a statement as
  // well; a rebuild would only see where the batch ends.
  for (const IndexSpec& spec : index_->specs()) {
    if (spec.distinct) {
      index_follows_ = true;
      return;
    }
  }
  index_behind_ = true;
}

void DbfTable::index_insert(uint32_t recno, std::string_view rec) {
  if (!index_ || index_behind_) return;
  index_->insert(recno, rec);
  note_index_change();
}

void DbfTable::index_update(uint32_t recno, std::string_view old, std::string_view rec) {
  if (!index_ || index_behind_) return;
  if (index_->update(recno, old, rec)) note_index_change();
}

void DbfTable::catch_up_index() {
  if (!index_behind_) return;
  // Through the batch's transaction, whose journal takes the index back with the rest.
  run_write([&] { index_->rebuild(record_source()); });
  index_behind_ = false;
  // Counted afresh: a batch that reads through the index now and then pays one rebuild per
  // share of the table it changes, not one per read.
  batch_index_changes_ = 0;
}

void DbfTable::write_record(uint32_t recno, const std::string& rec) {
  uint64_t offset =
      header_.layout.header_length + static_cast<uint64_t>(recno - 1) * header_.stride;
  dbf_->write_at(offset, rec.data(), rec.size());
}

std::string DbfTable::build_record(const Row& row, const std::string& old, uint32_t recno) {
  if (row.size() != columns_.size())
    throw Error(ErrorCode::kInvalid,
                "a row of " + std::to_string(row.size()) + " values for a table of " +
                    std::to_string(columns_.size()) + " fields",
                ErrorPlace{path_, recno, ""});
  std::string rec = old;
  const TableLayout& t = header_.layout;
  for (size_t c = 0; c < columns_.size(); ++c) {
    const FieldLayout& f = t.fields[columns_[c]];
    if (!codec_->is_memo(f)) codec_->encode(f, row[c], rec.data(), recno);
  }
  return rec;
}

void DbfTable::write_memos(const Row& row, const std::string& old, std::string* rec,
                           uint32_t recno) {
  const TableLayout& t = header_.layout;
  for (size_t c = 0; c < columns_.size(); ++c) {
    const FieldLayout& f = t.fields[columns_[c]];
    if (!codec_->is_memo(f)) continue;
    uint32_t old_block = codec_->memo_block(f, old.data());
    if (old_block != 0) {
      // An unchanged memo keeps its block.
      std::string problem;
      Value before = codec_->decode(f, old.data(), memo_.get(), &problem);
      if (problem.empty() && before.kind() == row[c].kind() && before == row[c]) continue;
    }
    uint32_t type = 0;
    std::string payload = codec_->memo_payload(f, row[c], rec->data(), recno, &type);
    // A .dbt text memo has no mark for binary data: bytes read back as bytes only when they
    // hold a NUL, anything else would come back as text. FoxPro memos are typed, and binary
    // (B) and OLE (G) fields hold bytes as they are.
    if (f.type == 'M' && row[c].kind() == Value::Kind::kBytes && memo_ &&
        memo_->kind() != MemoKind::kFpt && payload.find('\0') == std::string::npos &&
        !payload.empty())
      throw Error(ErrorCode::kInvalid,
                  "binary data cannot go into the dBASE text memo " + f.name +
                      ", which would read it back as text; a binary (B) or OLE (G) field holds it",
                  ErrorPlace{path_, recno, f.name});
    // An empty memo gets a blank pointer in a .dbt, as dBASE writes it and its readers expect
    // (a block holding only its header shows another record's memo in some), and reads back
    // empty (field_codec.cpp); a FoxPro .fpt gives it an empty block.
    uint32_t block = 0;
    const bool blank = payload.empty() && (!memo_ || memo_->kind() != MemoKind::kFpt);
    if (!row[c].is_null() && !blank) {
      if (!memo_)
        throw Error(ErrorCode::kReadOnly, "the table has no memo file",
                    ErrorPlace{path_, recno, f.name});
      block = memo_->write(old_block, payload, type);
    }
    codec_->set_memo_block(f, block, rec->data());
  }
}

void DbfTable::assign_autoinc(Row* row) {
  const TableLayout& t = header_.layout;
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (schema_[c].type != FieldType::kAutoInc) continue;
    uint32_t desc = header_.descriptor_offsets[columns_[c]];
    bool level7 = is_level7(t.version);
    uint32_t counter_at = desc + (level7 ? 42 : 19);
    if (!next_autoinc_[c]) {
      // The header's counter, but never below what the records already hold.
      char b[4];
      dbf_->read_exact(counter_at, b, 4);
      int64_t next = static_cast<int32_t>(get_le32(b));
      std::vector<bool> needed(columns_.size(), false);
      needed[c] = true;
      auto cursor = scan(&needed);
      while (cursor->next()) {
        const Value& v = cursor->row()[c];
        if (v.kind() == Value::Kind::kInt && v.as_int() >= next) next = v.as_int() + 1;
      }
      next_autoinc_[c] = std::max<int64_t>(next, 1);
    }
    int64_t step = 1;
    if (!level7) {
      char s = 0;
      dbf_->read_exact(desc + 23, &s, 1);
      step = static_cast<unsigned char>(s) ? static_cast<unsigned char>(s) : 1;
    }
    if ((*row)[c].is_null()) (*row)[c] = Value::integer(*next_autoinc_[c]);
    if ((*row)[c].kind() == Value::Kind::kInt && (*row)[c].as_int() >= *next_autoinc_[c])
      next_autoinc_[c] = (*row)[c].as_int() + step;
    char b[4];
    put_le32(b, static_cast<uint32_t>(*next_autoinc_[c]));
    dbf_->write_at(counter_at, b, 4);
  }
}

RowId DbfTable::insert(const Row& input) {
  RowId id = 0;
  run_write([&] {
    uint32_t recno = records_ + 1;
    if (records_ == 0xFFFFFFFFu)
      throw Error(ErrorCode::kInvalid, "the table is full", ErrorPlace{path_, -1, ""});
    // The row is copied only when autoincrement fields may fill it in.
    Row filled;
    const bool autoinc = std::any_of(schema_.fields().begin(), schema_.fields().end(),
                                     [](const Field& f) { return f.type == FieldType::kAutoInc; });
    if (autoinc) {
      filled = input;
      assign_autoinc(&filled);
    }
    const Row& row = autoinc ? filled : input;
    const std::string& blank = codec_->blank_record();
    std::string rec = build_record(row, blank, recno);
    write_memos(row, blank, &rec, recno);
    append_record(rec);
    id = recno;
  });
  return id;
}

void DbfTable::append_records(std::string& recs, uint32_t n) {
  if (n > 0xFFFFFFFFu - records_)
    throw Error(ErrorCode::kInvalid, "the table is full", ErrorPlace{path_, -1, ""});
  const uint32_t first = records_ + 1;
  const uint32_t stride = header_.stride;
  // The end-of-file mark right after the records goes with them, in one write.
  recs.push_back('\x1A');
  write_record(first, recs);
  recs.pop_back();
  stamp_header(records_ + n);
  for (uint32_t k = 0; k < n; ++k) {
    index_insert(first + k, std::string_view(recs).substr(size_t{k} * stride, stride));
    if (row_map_ready_) row_map_.append(false);
  }
  records_ += n;
}

void DbfTable::append_record(std::string& rec) {
  const uint32_t recno = records_ + 1;
  if (records_ == 0xFFFFFFFFu)
    throw Error(ErrorCode::kInvalid, "the table is full", ErrorPlace{path_, -1, ""});
  const uint64_t end_mark =
      header_.layout.header_length + static_cast<uint64_t>(recno) * header_.stride;
  if (rec.size() == header_.stride) {
    // The end-of-file mark right after the record goes with it, in one write.
    rec.push_back('\x1A');
    write_record(recno, rec);
    rec.pop_back();
  } else {
    write_record(recno, rec);
    dbf_->write_at(end_mark, "\x1A", 1);
  }
  stamp_header(recno);
  index_insert(recno, rec);
  records_ = recno;
  if (row_map_ready_) row_map_.append(false);
}

void DbfTable::rewrite_record(
    RowId id,
    const std::function<void(const std::string& old, std::string* rec, uint32_t recno)>& change) {
  check_recno(id);
  run_write([&] {
    auto recno = static_cast<uint32_t>(id);
    std::string old = read_record(recno);
    if (old[0] == '*')
      throw Error(ErrorCode::kNotFound, "the record is deleted", ErrorPlace{path_, recno, ""});
    std::string rec = old;
    change(old, &rec, recno);
    write_record(recno, rec);
    stamp_header(records_);
    index_update(recno, old, rec);
  });
}

RowId DbfTable::update(RowId id, const Row& row) {
  rewrite_record(id, [&](const std::string& old, std::string* rec, uint32_t recno) {
    *rec = build_record(row, old, recno);
    write_memos(row, old, rec, recno);
  });
  return id;
}

RowId DbfTable::update_fields(RowId id, const std::vector<int>& fields, const Row& values) {
  const TableLayout& t = header_.layout;
  // Memos keep or move their blocks, and bad arguments get the general path's errors.
  bool in_place = fields.size() == values.size();
  for (int c : fields)
    in_place = in_place && c >= 0 && static_cast<size_t>(c) < columns_.size() &&
               !codec_->is_memo(t.fields[columns_[c]]);
  if (!in_place) return Table::update_fields(id, fields, values);
  rewrite_record(id, [&](const std::string&, std::string* rec, uint32_t recno) {
    for (size_t k = 0; k < fields.size(); ++k)
      codec_->encode(t.fields[columns_[fields[k]]], values[k], rec->data(), recno);
  });
  return id;
}

void DbfTable::remove(RowId id) {
  check_recno(id);
  run_write([&] {
    auto recno = static_cast<uint32_t>(id);
    std::string old = read_record(recno);
    if (old[0] == '*') return;
    std::string rec = old;
    rec[0] = '*';
    write_record(recno, rec);
    stamp_header(records_);
    index_update(recno, old, rec);
    if (row_map_ready_) row_map_.set_deleted(recno, true);
  });
}

void DbfTable::add_index_tag(const IndexSpec& spec) {
  check_writable();
  if (batch_)
    throw Error(ErrorCode::kInvalid, "an index cannot be created inside a transaction",
                ErrorPlace{path_, -1, ""});
  if (index_) {
    run_write([&] { index_->add_tag(spec, record_source()); });
    return;
  }
  // The first tag makes the index file, in the write that flags it in the header: a failure or
  // a crash takes both back.
  char flag = is_foxpro(header_.layout.version) ? static_cast<char>(header_.table_flags | 1)
                                                : static_cast<char>(1);
  try {
    run_write(
        [&](Transaction& tx) {
          index_ = create_index_set(*env_, header_.layout);
          for (TxFile* f : index_->files()) tx.adopt(f);
          dbf_->write_at(28, &flag, 1);
          index_->add_tag(spec, record_source());
        },
        {index_set_path(header_.layout)});
  } catch (...) {
    index_.reset();
    throw;
  }
  header_.table_flags = static_cast<uint8_t>(flag);
  header_.layout.production_index = true;
}

void DbfTable::rebuild_index() {
  if (!index_)
    throw Error(ErrorCode::kNotFound, "the table has no production index",
                ErrorPlace{path_, -1, ""});
  run_write([&] { index_->rebuild(record_source()); });
  index_behind_ = false;
  batch_index_changes_ = 0;
}

void DbfTable::drop_index_tag(const std::string& name) {
  if (!index_)
    throw Error(ErrorCode::kNotFound, "the table has no production index",
                ErrorPlace{path_, -1, ""});
  catch_up_index();  // the other tags are carried over as they stand
  run_write([&] { index_->drop_tag(name); });
}

}  // namespace tessaly::dbase
