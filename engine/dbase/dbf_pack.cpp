// Pack: the table without its deleted records, the memo file without the memos nothing points
// to any more, the production index rebuilt. One transaction over all the files.
#include <algorithm>

#include "dbase/dbf_table.h"
#include "tessaly/error.h"

namespace tessaly::dbase {
namespace {

constexpr size_t kCopyChunk = 1 << 20;

// Copies the whole of `from` over `to` and cuts `to` to the same length.
void copy_over(File& from, File& to) {
  std::string buf(kCopyChunk, '\0');
  uint64_t size = from.size();
  for (uint64_t at = 0; at < size; at += buf.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    from.read_exact(at, buf.data(), n);
    to.write_at(at, buf.data(), n);
  }
  to.truncate(size);
}

}  // namespace

void DbfTable::pack() {
  check_writable();
  if (batch_)
    throw Error(ErrorCode::kInvalid, "pack cannot run inside a transaction",
                ErrorPlace{path_, -1, ""});
  const TableLayout& t = header_.layout;
  // Live memos go to a fresh memo file beside the table, which then replaces the old
  // content through the transaction.
  std::string scratch_path;
  std::unique_ptr<MemoFile> scratch;
  auto drop_scratch = [&] {
    scratch.reset();
    if (!scratch_path.empty()) {
      try {
        env_->remove(scratch_path);
      } catch (const Error&) {
      }
    }
  };
  if (memo_) {
    scratch_path = memo_->file().path() + ".pack";
    try {
      auto f = env_->open(scratch_path, OpenMode::kTruncate);
      std::string head = memo_->header_bytes();
      f->write_at(0, head.data(), head.size());
      scratch = std::make_unique<MemoFile>(std::make_unique<TxFile>(std::move(f)), memo_->kind());
      scratch->clear();
    } catch (...) {
      drop_scratch();
      throw;
    }
  }

  uint32_t kept = 0;
  try {
    run_write([&] {
      const uint32_t stride = header_.stride;
      std::string rec(stride, '\0');
      std::vector<size_t> memo_fields;
      for (size_t i = 0; i < t.fields.size(); ++i)
        if (codec_->is_memo(t.fields[i])) memo_fields.push_back(i);
      uint32_t write_at = 0;
      for (uint32_t recno = 1; recno <= records_; ++recno) {
        rec = read_record(recno);
        if (rec[0] == '*') continue;
        for (size_t i : memo_fields) {
          const FieldLayout& f = t.fields[i];
          uint32_t block = codec_->memo_block(f, rec.data());
          uint32_t fresh = 0;
          if (block != 0 && memo_) {
            try {
              MemoFile::Memo m = memo_->read(block);
              fresh = scratch->write(0, m.data, m.type);
            } catch (const Error& e) {
              if (e.code() != ErrorCode::kCorrupt) throw;
              warn("pack dropped the unreadable memo of record " + std::to_string(recno) +
                   ", field " + f.name + ": " + e.bare_message());
            }
          }
          codec_->set_memo_block(f, fresh, rec.data());
        }
        ++write_at;
        write_record(write_at, rec);
      }
      kept = write_at;
      uint64_t end = t.header_length + static_cast<uint64_t>(kept) * stride;
      dbf_->write_at(end, "\x1A", 1);
      dbf_->truncate(end + 1);
      stamp_header(kept);
      if (memo_) copy_over(scratch->file(), memo_->file());
      records_ = kept;
      row_map_ready_ = false;
      if (index_) index_->rebuild(record_source());
    });
  } catch (...) {
    drop_scratch();
    throw;
  }
  drop_scratch();
  if (memo_) memo_->reload();
}

}  // namespace tessaly::dbase
