// The table interface that both file formats implement, and the entry points that open,
// create and drop tables by path (the extension decides the format: ".db" Paradox, ".dbf"
// dBASE). Everything above the formats (SQL, the grid, the command-line tool) uses only this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessaly/env.h"
#include "tessaly/field_test.h"
#include "tessaly/schema.h"
#include "tessaly/value.h"

namespace tessaly {

// A stable handle of one record of an open table, defined by the format (dBASE: the physical
// record number; Paradox: block and slot). It stays valid until the next write to the table.
using RowId = uint64_t;

// Asked for the password of an encrypted table. Returns nullopt when the user cancels.
// Implementations never log, show or store the answer.
using PasswordCallback = std::function<std::optional<std::string>(const std::string& table_path)>;

// Locks shared with other processes (and other opens of the table in this one): a shared lock
// keeps writers out while it is held, an exclusive one keeps everyone else out.
enum class LockMode { kNone, kShared, kExclusive };

struct OpenOptions {
  bool read_only = false;
  Env* env = nullptr;         // nullptr: Env::default_env()
  PasswordCallback password;  // empty: encrypted tables fail with kPassword
  // The lock taken before the table's files are read, held until the table closes or lock()
  // changes it: what one statement takes for each of its tables.
  LockMode lock = LockMode::kNone;
  // How long to wait for a lock another program holds before failing with kBusy.
  int lock_timeout_ms = 5000;
  // The code page (Windows number, CodePage::number_for_name) of tables that do not say
  // theirs: a dBASE table without language driver byte or .cpg file, a Paradox 3.x table.
  // 0: the format's usual one (dBASE 1252, Paradox 437). A table that names its page keeps it.
  int codepage = 0;
};

// Index description for CREATE INDEX (a Paradox secondary index, a dBASE production-index tag).
struct IndexSpec {
  std::string name;
  std::vector<std::string> fields;
  bool unique = false;
  bool descending = false;
  // dBASE: a key expression in place of `fields` (left empty then), as tags of other programs
  // have, and a FOR condition that limits the tag to the records meeting it.
  // (Initialised here so that brace lists naming only the first members stay warning-free.)
  std::string expression = {};
  std::string filter = {};
  // A unique index that refuses a record repeating its key, where the index file can say so
  // (FoxPro .cdx "candidate"); elsewhere it is a plain unique one (dBASE: the first record with
  // a key is indexed, later ones are not refused).
  bool distinct = false;
  // Each field's direction, where a format keeps one per field (Paradox 7); empty: every
  // field follows `descending`. Formats that keep one direction per index use `descending`.
  std::vector<bool> field_descending = {};
};

// How a new table is made. Unset members: the format picks (dBASE: III+ when the field types
// allow it, else IV; Paradox: the lowest version that holds the types and indexes, and the
// largest block size that version holds (4 KB, 32 KB at level 7);
// code page 1252 / language driver 0x57).
struct CreateOptions {
  Env* env = nullptr;
  int codepage = 0;    // Windows code page number
  int version = 0;     // dBASE version byte / Paradox version (30..70)
  int block_size = 0;  // Paradox data block size in bytes
  // The text order as the format marks it, so that a rebuilt table sorts as before: the dBASE
  // language driver byte (0, or one of another code page: the code page's usual one) and the
  // Paradox sort order name and header byte ("" and 0: "ascii").
  int language_driver = 0;
  std::string sort_order = {};
  int sort_order_id = 0;
  // Paradox: the encryption key an encrypted table's header holds (what its password stands
  // for), so that a rebuilt table opens with the same password and stays unreadable without it;
  // 0: not encrypted. Never shown in a message.
  uint32_t paradox_key = 0;
  // Indexes made with the table, which appears with them or not at all.
  std::vector<IndexSpec> indexes = {};
  // The lowest version wanted when `version` is 0: the format picks the lowest at or above it
  // that holds the field types (dBASE III/IV/7; a FoxPro byte asks for that kind of table).
  int min_version = 0;  // (last: brace lists name the members above by position)
};

// An index through which rows can be found by the values of its leading field: a Paradox
// primary key or secondary index, a dBASE tag keyed by one plain field (without FOR condition,
// holding every record).
struct IndexAccess {
  std::string name;         // "" for the primary key
  std::vector<int> fields;  // schema indexes of the key fields, in key order
  bool unique = false;      // at most one record per whole key
};

// Bounds on the leading field of an index, each given as a value of that field's own kind;
// an unset bound leaves that end open.
struct KeyRange {
  std::optional<Value> low, high;
  bool low_inclusive = true, high_inclusive = true;
};

// Sequential scan in table order (deleted records skipped).
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual bool next() = 0;  // advances; false at the end
  virtual RowId id() const = 0;
  virtual const Row& row() const = 0;
};

class Table {
 public:
  virtual ~Table() = default;

  virtual const std::string& path() const = 0;
  virtual const Schema& schema() const = 0;
  // True when opened read-only, or when the engine must refuse writes (see read_only_reason).
  virtual bool read_only() const = 0;
  virtual std::string read_only_reason() const { return {}; }
  // What was found wrong while opening or reading (damaged files read as far as possible).
  virtual std::vector<std::string> warnings() const { return {}; }
  // Why records were left out of what was read (a data block chain that breaks off, so that the
  // blocks after the break cannot be found); empty while nothing was. Known once a scan has met
  // the damage: a caller that must not give a partial answer asks after its scan.
  virtual std::string rows_lost() const { return {}; }
  // True when the table's files keep its records encrypted: copies of its rows must not go to
  // disk in the clear (a sort's temporary files).
  virtual bool encrypted() const { return false; }

  // Visible (not deleted) records, and random access to them by position in table order.
  virtual uint64_t row_count() = 0;
  // A guess of row_count() for planning that reads nothing (dBASE counts deleted records).
  virtual uint64_t estimated_row_count() { return row_count(); }
  virtual RowId row_id(uint64_t index) = 0;
  virtual Row read(RowId id) = 0;
  // `needed`, when given, marks the fields the caller uses; the others may come back NULL.
  virtual std::unique_ptr<Cursor> scan(const std::vector<bool>* needed = nullptr) = 0;
  // The same scan, skipping records that fail one of `tests` (see FieldTest) before decoding
  // them. Formats without their own way of testing return the plain scan.
  virtual std::unique_ptr<Cursor> scan_where(const std::vector<bool>* needed,
                                             const std::vector<FieldTest>& tests) {
    (void)tests;
    return scan(needed);
  }

  // Keyed tables (Paradox primary key): the row whose leading key fields equal `key`.
  // key_fields() is 0 for tables without a primary key, and find_key() then throws.
  virtual int key_fields() const { return 0; }
  virtual std::optional<RowId> find_key(const Row& key);

  // The indexes index_scan() can read. Only those that list every visible record are offered.
  virtual std::vector<IndexAccess> access_indexes() { return {}; }
  // The visible records whose leading key field lies in `range` by the index's own order, in
  // that order. Callers test their conditions again on what comes back: a bound the field
  // cannot hold may leave that end open. `index` is a position in access_indexes().
  virtual std::unique_ptr<Cursor> index_scan(size_t index, const KeyRange& range,
                                             const std::vector<bool>* needed);

  // Single writes; each is all or nothing. A keyed Paradox table puts the row where its key
  // belongs; the returned id is where it went.
  virtual RowId insert(const Row& row) = 0;
  virtual RowId update(RowId id, const Row& row) = 0;
  // Changes only `fields` (schema indexes) to `values`, the others keeping their stored bytes;
  // all or nothing like update(). Formats may do it without decoding the whole record.
  virtual RowId update_fields(RowId id, const std::vector<int>& fields, const Row& values);
  virtual void remove(RowId id) = 0;
  // remove() of each of `ids` in turn, where each removal leaves the rows of the ids after it
  // where they were (the rows of a scan, last to first). Formats that close the gap a removed
  // row leaves close it once for the rows of one block.
  virtual void remove_rows(const std::vector<RowId>& ids);

  // Takes `mode` (kNone releases), waiting up to OpenOptions::lock_timeout_ms, else kBusy
  // "table NAME is in use by another program". A write takes the exclusive lock itself when
  // it is not held and gives it back when done. Taking a lock after a time without one notices
  // what other programs wrote meanwhile and reads the table's state again.
  virtual void lock(LockMode mode) { (void)mode; }
  virtual LockMode lock_mode() const { return LockMode::kNone; }
  // lock() for a table kept open between uses (statement after statement): true when the
  // table's files are as it last saw them, so what it keeps of them still holds; false when
  // other programs changed them meanwhile, and then nothing is read again: the caller closes
  // this table and opens it afresh.
  virtual bool lock_if_unchanged(LockMode mode) {
    lock(mode);
    return false;
  }

  // Several writes as one unit: after begin(), writes are undone by rollback() or by closing
  // the table without commit(). Ids handed out before begin() stay valid for update/remove
  // until commit() (formats that move rows remap them internally).
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // Within begin()/commit(): the caller will not use the ids handed out so far, except those of
  // rows not yet moved by a write (removing rows from the last to the first leaves the earlier
  // ones where they are): formats that remap ids stop keeping what remaps them, so that a long
  // batch of such writes holds no memory per row.
  virtual void forget_row_ids() {}

  // Drops deleted records and unused memo space (dBASE); compacts blocks (Paradox).
  virtual void pack() = 0;

  // The table's secondary indexes (Paradox) or production-index tags (dBASE), as specs that
  // TableFormat::create_index makes again. The primary key (Paradox) is not among them.
  virtual std::vector<IndexSpec> indexes() { return {}; }
  // How to make a table of the same kind (version, code page, block size) when this one is
  // rebuilt (ALTER TABLE); unset members let the format pick again.
  virtual CreateOptions create_options() const { return {}; }
};

// One file format: everything the layer above needs beyond an open table.
class TableFormat {
 public:
  virtual ~TableFormat() = default;
  virtual std::unique_ptr<Table> open(const std::string& path, const OpenOptions& opts) = 0;
  virtual void create(const std::string& path, const Schema& schema, const CreateOptions& opts) = 0;
  // The table's own file and every companion (memo, indexes, validity file) that exists.
  std::vector<std::string> files(const std::string& path, Env* env);
  // The same, found among `names`, a listing of the table's folder.
  virtual std::vector<std::string> files_in(const std::string& path,
                                            const std::vector<std::string>& names) = 0;
  virtual void create_index(const std::string& path, const IndexSpec& spec,
                            const OpenOptions& opts) = 0;
  virtual void drop_index(const std::string& path, const std::string& name,
                          const OpenOptions& opts) = 0;
};

enum class Format { kParadox, kDbase };

// ".db" -> Paradox, ".dbf" -> dBASE (any letter case); nullopt for other extensions.
std::optional<Format> format_of(const std::string& path);
TableFormat& table_format(Format f);

// Opens by path; the name is matched without regard to letter case when no file has the exact
// name. Throws kNotFound, kCorrupt, kPassword, ...
std::unique_ptr<Table> open_table(const std::string& path, const OpenOptions& opts = {});
// The table appears whole or not at all, whenever the process stops: its files are made in a
// folder of their own and take their places with the table's own file last. Files a CREATE or
// DROP of the same name left behind when it was stopped go first.
void create_table(const std::string& path, const Schema& schema, const CreateOptions& opts = {});
// Removes the table and all its companion files; the table's own file goes first, so that a
// drop stopped half way leaves no table.
void drop_table(const std::string& path, Env* env = nullptr);

}  // namespace tessaly
