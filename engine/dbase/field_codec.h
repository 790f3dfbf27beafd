// Field values of a .dbf record: the bytes of every dBASE, FoxPro and Visual FoxPro field type
// read into a Value and a Value written back into bytes. Memo fields keep only a block number
// in the record; their content goes through MemoFile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbase/layout.h"
#include "dbase/memo_file.h"
#include "tessaly/schema.h"
#include "tessaly/value.h"

namespace tessaly::dbase {

// A dBASE 7 double (O) from its 8 bytes, which sort like the values.
double level7_double_of(const char* p);

// The schema field a user sees for a header field.
Field schema_field(const FieldLayout& f, uint8_t version);

// How a field's bytes are read, chosen once per field so that scans over many records do not
// re-decide on type letters and widths: the common types have a direct path (which still hands
// unusual bytes to the general decoder), everything else takes the general one.
enum class DecodePath : uint8_t {
  kText,
  kAlignedNumber,  // N/F read a word at a time when laid out as usual (see field_codec.cpp)
  kNumber,
  kDate,
  kLogical,
  kGeneral
};

// One field of a decoding plan: which header field, where its value goes in the row, and how.
struct DecodeStep {
  const FieldLayout* field;
  size_t column;
  // The field's place and shape, copied here so that the direct paths read one struct.
  uint32_t offset;
  uint16_t length;
  uint8_t decimals;
  DecodePath path;
};

// Decodes and encodes the fields of one table's records, per its layout and code page.
class FieldCodec {
 public:
  // `layout` must outlive the codec and have its code page set.
  explicit FieldCodec(const TableLayout& layout);

  bool is_memo(const FieldLayout& f) const;
  // Whether the field's null flag (Visual FoxPro) is set in the raw record.
  bool is_null(const FieldLayout& f, const char* rec) const {
    return f.null_bit >= 0 && null_bit(rec, f.null_bit);
  }

  // The value of `f` in the raw record `rec`. `memo` is null when the memo file is missing.
  // A value that cannot be read comes back NULL with *problem saying why.
  Value decode(const FieldLayout& f, const char* rec, MemoFile* memo, std::string* problem) const;
  // The same into an existing value, which scans refill per record without allocating.
  void decode_into(const FieldLayout& f, const char* rec, MemoFile* memo, Value* out,
                   std::string* problem) const;

  // Plans the decoding of field `f` into row column `column`.
  DecodeStep step(const FieldLayout& f, size_t column) const;
  // decode_into for a planned field.
  void decode_step(const DecodeStep& s, const char* rec, MemoFile* memo, Value* out,
                   std::string* problem) const;
  // A value of a record that could not be read: its plan step and why.
  struct Problem {
    const DecodeStep* step;
    std::string what;
  };
  // Decodes every planned field of the raw record `rec` into `row`. A value that cannot be
  // read comes back NULL with a Problem appended to *problems.
  void decode_record(const std::vector<DecodeStep>& plan, const char* rec, MemoFile* memo, Row* row,
                     std::vector<Problem>* problems) const;

  // Writes `v` into the bytes of a non-memo field (and its null flag). Throws kInvalid naming
  // the field, the record (`recno`, 1-based) and the value when it does not fit.
  void encode(const FieldLayout& f, const Value& v, char* rec, int64_t recno) const;

  // True when encode(decode(bytes)) would give the field's bytes in `rec` back unchanged (a
  // C, N, D or L field as this codec writes it), so that a copy may take them as they are.
  // False when unsure.
  bool rewrites_unchanged(const FieldLayout& f, const char* rec) const;

  // Memo fields: the block number in the record (0: no memo) and its replacement.
  uint32_t memo_block(const FieldLayout& f, const char* rec) const;
  void set_memo_block(const FieldLayout& f, uint32_t block, char* rec) const;
  // The bytes to store for a memo value and the FoxPro block type. Sets the null flag in `rec`
  // for NULL (and then returns nothing to store).
  std::string memo_payload(const FieldLayout& f, const Value& v, char* rec, int64_t recno,
                           uint32_t* fpt_type) const;

  // A blank record (deletion flag ' ', every field empty).
  const std::string& blank_record() const { return blank_; }

 private:
  void decode_general(const FieldLayout& f, const char* rec, MemoFile* memo, Value* out,
                      std::string* problem) const;
  // decode_record's way for a field its direct path left (kept out of the record loop).
  [[gnu::noinline]] void decode_left(const DecodeStep& s, const char* rec, MemoFile* memo,
                                     Value* out, std::vector<Problem>* problems) const;
  std::string make_blank() const;
  bool null_bit(const char* rec, int bit) const;
  void set_bit(char* rec, int bit, bool on) const;
  [[noreturn]] void fail(const FieldLayout& f, int64_t recno, const std::string& what) const;

  const TableLayout& layout_;
  bool vfp_;
  bool level7_;
  int flags_offset_ = -1;  // _NullFlags position in the record
  int flags_length_ = 0;
  std::string blank_;
};

}  // namespace tessaly::dbase
