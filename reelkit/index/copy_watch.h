// Watching a database copy while SQLite writes it, so its pages can be compressed as soon as
// they are final instead of after the whole copy.
//
// SQLite's online backup writes every page of the copy once, in an order of its own (cache
// spills, then the rest at the commit), except page 1, which it rewrites at the commit, and the
// lock-byte page (the page holding byte PENDING_BYTE, 1 GiB by default), which it never writes
// and which reads as zeros. The ledger below trusts none of that: it counts the writes it is
// shown and says "unsound" the moment one breaks the pattern (a page written twice, a partial
// page, a truncation, a write past the end), so the caller can fall back to reading the
// finished copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "reelkit/index/sqlite.h"

namespace reelkit::index {

// Which pages of a copy have been written, grouped into equal blocks of bytes. Page 1 is left
// out (its final form is only known at the end); blocks cover pages 2 .. page_count, the last
// one possibly shorter.
class PageLedger {
 public:
  // `block_bytes` must be a multiple of `page_size`; `never_written` is the page SQLite leaves
  // out (0: none within the copy).
  PageLedger(uint32_t page_size, uint64_t page_count, uint64_t never_written, uint64_t block_bytes);

  // Records a write of `amount` bytes at `offset`. Returns the first of the blocks this write
  // made whole, or -1 when none became whole.
  int64_t written(uint64_t offset, uint64_t amount);
  void truncated(uint64_t size);

  uint64_t blocks() const { return missing_.size(); }
  uint64_t block_offset(uint64_t block) const;  // in the file
  uint64_t block_size(uint64_t block) const;
  bool whole(uint64_t block) const { return missing_[block] == 0; }
  // No write broke the pattern.
  bool sound() const { return sound_; }
  // Sound, and every page but page 1 and the never-written one was written.
  bool complete() const { return sound_ && left_ == 0; }

 private:
  uint32_t page_size_;
  uint64_t page_count_;
  uint64_t never_written_;
  uint64_t pages_per_block_;
  std::vector<bool> seen_;          // by page number
  std::vector<uint32_t> missing_;   // pages each block still waits for
  uint64_t left_ = 0;
  bool sound_ = true;
};

// Told of every write to a watched file, on the thread that writes.
class WriteWatcher {
 public:
  virtual ~WriteWatcher() = default;
  virtual void on_write(uint64_t offset, uint64_t amount) = 0;
  virtual void on_truncate(uint64_t size) = 0;
};

// The name of a VFS (registered on first use) that passes everything to the default one and
// reports the writes of a watched main database file.
const char* watching_vfs();

// Starts reporting the writes of `conn`'s main file (opened through watching_vfs()) to
// `watcher`, which must outlive the connection. Throws when the file is not watchable.
void watch_writes(Connection& conn, WriteWatcher* watcher);

}  // namespace reelkit::index
