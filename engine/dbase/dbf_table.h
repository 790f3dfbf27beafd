// An open .dbf table: the Table interface over the data file, its memo file and its
// production index. Reads go straight to the file in large chunks; every write runs in one
// Transaction over all the table's files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/table_lock.h"
#include "dbase/field_codec.h"
#include "dbase/header.h"
#include "dbase/index/index_set.h"
#include "dbase/memo_file.h"
#include "dbase/row_map.h"
#include "tessaly/append_rows.h"
#include "tessaly/codepage.h"
#include "tessaly/table.h"
#include "tessaly/txfile.h"

namespace tessaly::dbase {

class DbfTable : public Table {
 public:
  DbfTable(const std::string& path, const OpenOptions& opts);
  ~DbfTable() override;

  const std::string& path() const override { return path_; }
  const Schema& schema() const override { return schema_; }
  bool read_only() const override { return read_only_ || !reason_.empty(); }
  std::string read_only_reason() const override { return reason_; }
  std::vector<std::string> warnings() const override;

  uint64_t row_count() override;
  uint64_t estimated_row_count() override { return records_; }
  RowId row_id(uint64_t index) override;
  Row read(RowId id) override;
  std::unique_ptr<Cursor> scan(const std::vector<bool>* needed) override;
  std::unique_ptr<Cursor> scan_where(const std::vector<bool>* needed,
                                     const std::vector<FieldTest>& tests) override;
  std::vector<IndexAccess> access_indexes() override;
  std::unique_ptr<Cursor> index_scan(size_t index, const KeyRange& range,
                                     const std::vector<bool>* needed) override;

  RowId insert(const Row& row) override;
  // Appends the visible records of `source` that `keep` accepts (see append_rows.h), taking
  // the bytes of fields stored alike as they are.
  uint64_t append_from(DbfTable& source, const std::vector<int>& from,
                       const std::vector<bool>* needed, const std::function<bool(const Row&)>& keep,
                       const ConvertField& convert);
  RowId update(RowId id, const Row& row) override;
  RowId update_fields(RowId id, const std::vector<int>& fields, const Row& values) override;
  void remove(RowId id) override;
  void lock(LockMode mode) override;
  bool lock_if_unchanged(LockMode mode) override;
  LockMode lock_mode() const override { return lock_->mode(); }
  void begin() override;
  void commit() override;
  void rollback() override;
  void pack() override;

  // For the format's index operations.
  const TableLayout& layout() const { return header_.layout; }
  // The index brought up to date first (see catch_up_index).
  IndexSet* index() {
    catch_up_index();
    return index_.get();
  }
  CreateOptions create_options() const override;
  std::vector<IndexSpec> indexes() override {
    return index_ ? index_->specs() : std::vector<IndexSpec>{};
  }
  void add_index_tag(const IndexSpec& spec);
  void drop_index_tag(const std::string& name);
  // The tags that disagree with the records, and their rebuild in one write.
  std::vector<StaleIndex> verify_index() {
    catch_up_index();
    return index_ ? index_->verify(record_source()) : std::vector<StaleIndex>{};
  }
  void rebuild_index();

  // Used by the scan cursor.
  uint32_t records() const { return records_; }
  uint32_t stride() const { return header_.stride; }
  TxFile& data_file() { return *dbf_; }
  // The decoding plan of the listed schema columns (all when null), made once per scan.
  std::vector<DecodeStep> plan(const std::vector<bool>* needed) const;
  // Decodes the planned columns of a raw record into `row` (sized to the schema); values that
  // cannot be read are NULL and warned about.
  void decode(const char* rec, uint32_t recno, const std::vector<DecodeStep>& plan, Row* row);
  // The raw record a cursor of scan() stands on.
  static const char* scanned_record(const Cursor& scan);

  // A FieldTest made ready for raw records: a character field compared with plain ASCII text
  // is tested on its stored bytes (FieldTest::ascii_text); other fields decode just themselves.
  struct RawTest {
    FieldTest test;
    DecodeStep step;
    std::optional<TextMatcher> stored;  // set: compare the stored bytes with it
  };
  std::vector<RawTest> prepare_tests(const std::vector<FieldTest>& tests) const;
  // False when the raw record certainly fails one of the tests. `scratch` holds decoded values.
  bool passes(const char* rec, const std::vector<RawTest>& tests, Value* scratch) const;

 private:
  void open_files();
  void open_memo();
  void open_index();
  void choose_codepage();
  void warn(const std::string& what);
  void refuse(const std::string& why);  // a reason the table may only be read
  void ensure_row_map();
  std::string read_record(uint32_t recno);
  void check_recno(RowId id) const;
  RecordSource record_source();

  // Writes.
  void check_writable() const;
  std::vector<TxFile*> tx_files();
  void run_write(const std::function<void()>& body);
  // The same, making the files `to_create` (see Transaction), which `body` makes and adopts.
  void run_write(const std::function<void(Transaction&)>& body, std::vector<std::string> to_create);
  void reload_after_rollback();
  std::string build_record(const Row& row, const std::string& old, uint32_t recno);
  void write_memos(const Row& row, const std::string& old, std::string* rec, uint32_t recno);
  void write_record(uint32_t recno, const std::string& rec);
  // Adds `rec` (stride bytes, memos written) as record records_ + 1, with the end mark, the
  // header's count and the index kept in step.
  void append_record(std::string& rec);
  // The same for `n` records of stride bytes each, one after the other in `recs`.
  void append_records(std::string& recs, uint32_t n);
  // Reads a live record, lets `change` make the new bytes from the old, and writes them with
  // the header and index kept in step.
  void rewrite_record(
      RowId id,
      const std::function<void(const std::string& old, std::string* rec, uint32_t recno)>& change);
  void stamp_header(uint32_t count);
  // The index's part of a record change: row by row, or nothing once the batch has left the
  // tags to one rebuild (see note_index_change).
  void index_insert(uint32_t recno, std::string_view rec);
  void index_update(uint32_t recno, std::string_view old, std::string_view rec);
  void note_index_change();
  // Rebuilds the tags the batch has left behind; whatever reads them calls it first, and so does
  // commit. A failure undoes the batch.
  void catch_up_index();
  void assign_autoinc(Row* row);

  std::string path_;
  Env* env_;
  bool read_only_ = false;
  int unmarked_codepage_ = 0;  // OpenOptions::codepage
  std::string reason_;
  std::vector<std::string> warnings_;
  std::set<std::string> warned_;  // warnings_, so that a second scan does not repeat them
  size_t dropped_warnings_ = 0;

  Header header_;
  std::unique_ptr<CodePage> codepage_;
  std::unique_ptr<TxFile> dbf_;
  std::unique_ptr<MemoFile> memo_;
  std::unique_ptr<IndexSet> index_;
  std::unique_ptr<FieldCodec> codec_;
  Schema schema_;
  std::vector<size_t> columns_;                // schema column -> header field
  std::vector<FieldCodec::Problem> problems_;  // decode's, kept for their capacity
  std::vector<DecodeStep> full_plan_;          // every column, for reads of single records
  uint32_t records_ = 0;
  bool row_map_ready_ = false;
  RowMap row_map_;
  std::unique_ptr<TableLock> lock_;
  std::unique_ptr<Transaction> batch_;
  uint32_t batch_stamp_ = 0;  // record count last stamped in the header within the batch + 1
  int32_t batch_today_ = 0;   // the date stamped within the batch, once batch_stamp_ is set
  uint64_t batch_index_changes_ = 0;  // records whose entries changed row by row in the batch
  bool index_behind_ = false;         // the tags miss changes of the batch
  bool index_follows_ = false;        // a tag refuses repeated keys: kept row by row all the batch
  std::vector<std::optional<int64_t>> next_autoinc_;  // per schema column, once known
};

}  // namespace tessaly::dbase
