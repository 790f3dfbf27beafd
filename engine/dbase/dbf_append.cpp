// INSERT...SELECT between .dbf tables. A field stored alike in both tables (same type and
// decimals, a width the target holds and, for text, the code page) whose bytes are as the
// writer would make them again is copied as it is; every other field is read into a value,
// converted as a row-by-row insert converts it and written, so that the files come out byte for
// byte as that insert makes them.
#include <algorithm>
#include <cstring>

#include "dbase/dbf_table.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"

namespace tessaly::dbase {

std::optional<uint64_t> append_rows(Table& target, Table& source, const std::vector<int>& from,
                                    const std::vector<bool>* needed,
                                    const std::function<bool(const Row&)>& keep,
                                    const ConvertField& convert) {
  auto* to = dynamic_cast<dbase::DbfTable*>(&target);
  auto* of = dynamic_cast<dbase::DbfTable*>(&source);
  if (!to || !of || to == of || from.size() != target.schema().size()) return std::nullopt;
  for (int c : from)
    if (c >= static_cast<int>(source.schema().size())) return std::nullopt;
  // Autoincrement fields take their numbers from the row-by-row insert.
  for (const Field& f : target.schema().fields())
    if (f.type == FieldType::kAutoInc) return std::nullopt;
  return to->append_from(*of, from, needed, keep, convert);
}

namespace {

constexpr size_t kAppendChunkBytes = 256 * 1024;  // records written at a time

// How one target field that a source field fills gets its bytes.
struct DbfAppendField {
  size_t column;  // in the target schema
  size_t source_column;
  const FieldLayout* target;
  const FieldLayout* source;
  bool raw;                        // stored alike: the bytes may be copied
  bool memo;                       // the value goes to the memo file
  std::vector<DecodeStep> decode;  // the source field alone
};

// Whether a field of the source whose bytes are as the writer makes them (see
// FieldCodec::rewrites_unchanged) goes into the target field as those bytes: text padded with
// blanks on the right, a number with blanks on the left, when the target is the wider.
bool dbf_copies_as_stored(const FieldLayout& to, const CodePage& to_cp, const FieldLayout& of,
                          const CodePage& of_cp) {
  if (to.type != of.type || to.decimals != of.decimals || to.length < of.length) return false;
  if (to.null_bit >= 0 || of.null_bit >= 0 || to.varlen_bit >= 0 || of.varlen_bit >= 0)
    return false;
  switch (to.type) {
    case 'C':
      return to_cp.name() == of_cp.name();
    case 'N':
      return true;
    case 'D':
    case 'L':
      return to.length == of.length;
    default:
      return false;
  }
}

}  // namespace

uint64_t DbfTable::append_from(DbfTable& source, const std::vector<int>& from,
                               const std::vector<bool>* needed,
                               const std::function<bool(const Row&)>& keep,
                               const ConvertField& convert) {
  const TableLayout& t = header_.layout;
  // Every field starts as NULL, as a row-by-row insert writes the columns it is not given.
  std::string start = codec_->blank_record();
  bool memos = false;
  std::vector<DbfAppendField> fields;
  for (size_t c = 0; c < columns_.size(); ++c) {
    const FieldLayout& f = t.fields[columns_[c]];
    const bool memo = codec_->is_memo(f);
    memos = memos || memo;
    if (!memo) codec_->encode(f, Value(), start.data(), 0);
    if (from[c] < 0) continue;
    const auto s = static_cast<size_t>(from[c]);
    const FieldLayout& sf = source.header_.layout.fields[source.columns_[s]];
    std::vector<bool> one(source.columns_.size(), false);
    one[s] = true;
    fields.push_back(DbfAppendField{
        c, s, &f, &sf,
        !memo && !source.codec_->is_memo(sf) &&
            dbf_copies_as_stored(f, *t.codepage, sf, *source.header_.layout.codepage),
        memo, source.plan(&one)});
  }
  uint64_t count = 0;
  // Records go to the file a chunk at a time; a record longer than the header says (a short
  // header) goes alone, as insert() writes it.
  const bool chunked = start.size() == header_.stride;
  const size_t per_chunk = chunked ? std::max<size_t>(1, kAppendChunkBytes / header_.stride) : 1;
  run_write([&] {
    auto cursor = source.scan(needed);
    std::string chunk;
    uint32_t in_chunk = 0;
    auto flush = [&] {
      if (in_chunk == 0) return;
      if (chunked)
        append_records(chunk, in_chunk);
      else
        append_record(chunk);
      chunk.clear();
      in_chunk = 0;
    };
    Row values(source.columns_.size());  // source fields read one at a time
    Row memo_values(columns_.size());
    while (cursor->next()) {
      if (!keep(cursor->row())) continue;
      const char* in = scanned_record(*cursor);
      const uint32_t recno = records_ + in_chunk + 1;
      const size_t at = chunk.size();
      chunk.append(start);
      char* rec = chunk.data() + at;
      for (const DbfAppendField& a : fields) {
        if (a.raw && source.codec_->rewrites_unchanged(*a.source, in)) {
          // The blanks that pad it are the start record's.
          const size_t pad = a.target->type == 'N' ? a.target->length - a.source->length : 0;
          std::memcpy(rec + a.target->offset + pad, in + a.source->offset, a.source->length);
          continue;
        }
        source.decode(in, static_cast<uint32_t>(cursor->id()), a.decode, &values);
        Value v = convert(values[a.source_column], a.column, recno);
        if (a.memo)
          memo_values[a.column] = std::move(v);
        else
          codec_->encode(*a.target, v, rec, recno);
      }
      if (memos) {
        std::string one(rec, start.size());
        write_memos(memo_values, start, &one, recno);
        std::memcpy(chunk.data() + at, one.data(), one.size());
      }
      ++count;
      if (++in_chunk == per_chunk) flush();
    }
    flush();
  });
  return count;
}

}  // namespace tessaly::dbase
