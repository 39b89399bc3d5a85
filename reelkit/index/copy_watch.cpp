/*
 * Counts a SQLite database's pages as they are written and tells when a block of them is finished.
 * A thin VFS passes file calls on to the default one and tells a WriteWatcher of successful writes
 * and attempted truncations; PageLedger turns such byte ranges into counts per block. The two
 * halves never call each other, so a watcher has to join them. A connection must be opened through
 * watching_vfs(), then given to watch_writes() before the first write that should count. Nothing
 * here locks the ledger.
 */
#include "reelkit/index/copy_watch.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace reelkit::index {

// ---- PageLedger -----------------------------------------------------------------------------

PageLedger::PageLedger(uint32_t page_size, uint64_t page_count, uint64_t never_written, uint64_t block_bytes)
    : page_size_(page_size),
      page_count_(page_count),
      never_written_(never_written),
      pages_per_block_(std::max<uint64_t>(1, block_bytes / page_size)) {
  if (page_size == 0 || block_bytes % page_size != 0) throw std::invalid_argument("blocks must hold whole pages");
  const uint64_t data_pages = page_count >= 2 ? page_count - 1 : 0;
  seen_.assign(page_count + 1, false);
  // Rounded up so that a short last block gets a counter: 10 pages with 4 per block leave 9 data
  // pages, in blocks of 4, 4 and 1.
  missing_.assign((data_pages + pages_per_block_ - 1) / pages_per_block_, 0);
  for (uint64_t b = 0; b < missing_.size(); ++b) missing_[b] = static_cast<uint32_t>(block_size(b) / page_size);
  left_ = data_pages;
  // Taken off its block's count, or that block could never become whole and complete() would stay
  // false. If the page is alone in its block, the block is whole from the start and written()
  // never returns it.
  if (never_written_ >= 2 && never_written_ <= page_count_) {
    --missing_[(never_written_ - 2) / pages_per_block_];
    --left_;
  }
}

// Page n starts at byte (n - 1) * page size, so block 0 begins one page in. With 4096-byte pages
// and 4 per block, block 1 begins at 20480, the start of page 6.
uint64_t PageLedger::block_offset(uint64_t block) const { return (1 + block * pages_per_block_) * page_size_; }

uint64_t PageLedger::block_size(uint64_t block) const {
  const uint64_t first = 2 + block * pages_per_block_;
  // page_count_ + 1 is one past the last page and cuts the last block short: of 10 pages, block 2
  // holds min(14, 11) - 10 = 1.
  return (std::min(first + pages_per_block_, page_count_ + 1) - first) * page_size_;
}

int64_t PageLedger::written(uint64_t offset, uint64_t amount) {
  // Unsoundness is final, so it doesn't matter that a write refused halfway through the loop below
  // leaves its earlier pages counted.
  if (!sound_ || amount == 0) return -1;
  if (offset % page_size_ != 0 || amount % page_size_ != 0) {
    sound_ = false;
    return -1;
  }
  const uint64_t first = offset / page_size_ + 1;
  const uint64_t last = first + amount / page_size_ - 1;
  if (last > page_count_) {
    sound_ = false;
    return -1;
  }
  int64_t made = -1;
  for (uint64_t p = std::max<uint64_t>(first, 2); p <= last; ++p) {
    if (p == never_written_ || seen_[p]) {
      sound_ = false;
      return -1;
    }
    seen_[p] = true;
    --left_;
    const uint64_t b = (p - 2) / pages_per_block_;
    // Only the first finished block is returned. A write of pages 2 to 9 with 4 per block finishes
    // blocks 0 and 1 and returns 0, so the caller has to ask whole() about later blocks.
    if (--missing_[b] == 0 && made < 0) made = static_cast<int64_t>(b);
  }
  return made;
}

// Walks back from the last page while a page's end lies beyond `size`. With 4096-byte pages a cut
// to 12288 checks page 4 and up, as page 3 ends exactly there.
void PageLedger::truncated(uint64_t size) {
  // Cutting off nothing that was written is harmless (a fresh file set to its size).
  for (uint64_t p = page_count_; p >= 2 && p * page_size_ > size; --p) {
    if (seen_[p]) {
      sound_ = false;
      return;
    }
  }
}

// ---- The watching VFS -------------------------------------------------------------------------

namespace {

constexpr const char* VFS_NAME = "reelkit-watch";

// What SQLite holds as its sqlite3_file. `base` must stay first, because SQLite's pointer is cast
// to this struct.
struct WatchedFile {
  sqlite3_file base;
  WriteWatcher* watcher;
  sqlite3_file* real;  // the default VFS's file, in the memory right after this struct
};

// Rounded up to a multiple of 16 to keep the real file behind it aligned: 24 bytes become 32.
constexpr size_t HEAD = (sizeof(WatchedFile) + 15) & ~size_t{15};

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<WatchedFile*>(f)->real; }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return real_of(f)->pMethods; }

int w_close(sqlite3_file* f) { return real_methods(f)->xClose(real_of(f)); }
int w_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return real_methods(f)->xRead(real_of(f), p, n, off); }
int w_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  int rc = real_methods(f)->xWrite(real_of(f), p, n, off);
  auto* w = reinterpret_cast<WatchedFile*>(f);
  // A failed write is not reported, so a ledger fed from here still misses its pages. The watcher
  // stays null for files not given to watch_writes(), such as journals.
  if (rc == SQLITE_OK && w->watcher) w->watcher->on_write(static_cast<uint64_t>(off), static_cast<uint64_t>(n));
  return rc;
}
int w_truncate(sqlite3_file* f, sqlite3_int64 size) {
  int rc = real_methods(f)->xTruncate(real_of(f), size);
  auto* w = reinterpret_cast<WatchedFile*>(f);
  // Reported whatever the outcome: a failed truncation may still have cut something.
  if (w->watcher) w->watcher->on_truncate(static_cast<uint64_t>(size));
  return rc;
}
int w_sync(sqlite3_file* f, int flags) { return real_methods(f)->xSync(real_of(f), flags); }
int w_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f)->xFileSize(real_of(f), size); }
int w_lock(sqlite3_file* f, int level) { return real_methods(f)->xLock(real_of(f), level); }
int w_unlock(sqlite3_file* f, int level) { return real_methods(f)->xUnlock(real_of(f), level); }
int w_check_reserved(sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(real_of(f), out); }
int w_file_control(sqlite3_file* f, int op, void* arg) { return real_methods(f)->xFileControl(real_of(f), op, arg); }
int w_sector_size(sqlite3_file* f) { return real_methods(f)->xSectorSize(real_of(f)); }
int w_device(sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(real_of(f)); }
// WATCHED_METHODS offers version 3 whatever the real file has. An older real table ends before the
// newer fields, so the version is tested before one is read.
int w_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** pp) {
  if (real_methods(f)->iVersion < 2) return SQLITE_IOERR;
  return real_methods(f)->xShmMap(real_of(f), region, size, extend, pp);
}
int w_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (real_methods(f)->iVersion < 2) return SQLITE_IOERR;
  return real_methods(f)->xShmLock(real_of(f), offset, n, flags);
}
void w_shm_barrier(sqlite3_file* f) {
  if (real_methods(f)->iVersion >= 2) real_methods(f)->xShmBarrier(real_of(f));
}
int w_shm_unmap(sqlite3_file* f, int del) {
  if (real_methods(f)->iVersion < 2) return SQLITE_OK;
  return real_methods(f)->xShmUnmap(real_of(f), del);
}
int w_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) {
  // A null pointer with SQLITE_OK makes SQLite fall back to xRead.
  if (real_methods(f)->iVersion < 3) {
    *pp = nullptr;
    return SQLITE_OK;
  }
  return real_methods(f)->xFetch(real_of(f), off, n, pp);
}
int w_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  if (real_methods(f)->iVersion < 3) return SQLITE_OK;
  return real_methods(f)->xUnfetch(real_of(f), off, p);
}

// Filled by position, so the order must follow sqlite3_io_methods. Its address also marks a file
// as opened here: watch_writes() compares against it.
const sqlite3_io_methods WATCHED_METHODS = {
    3,           w_close,        w_read,         w_write,       w_truncate,       w_sync,
    w_file_size, w_lock,         w_unlock,       w_check_reserved, w_file_control, w_sector_size,
    w_device,    w_shm_map,      w_shm_lock,     w_shm_barrier, w_shm_unmap,      w_fetch,
    w_unfetch,
};

int v_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* w = reinterpret_cast<WatchedFile*>(file);
  w->watcher = nullptr;
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + HEAD);
  // Cleared so that an xOpen failing before it sets the methods counts as not open in the test
  // below.
  w->real->pMethods = nullptr;
  int rc = real_vfs(vfs)->xOpen(real_vfs(vfs), name, w->real, flags, out_flags);
  // SQLite closes a file whose methods are set even when the open failed: mirror the real one.
  w->base.pMethods = w->real->pMethods ? &WATCHED_METHODS : nullptr;
  return rc;
}
int v_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_dir);
}
int v_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int v_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, n, out);
}
void* v_dl_open(sqlite3_vfs* vfs, const char* name) { return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name); }
void v_dl_error(sqlite3_vfs* vfs, int n, char* out) { real_vfs(vfs)->xDlError(real_vfs(vfs), n, out); }
void (*v_dl_sym(sqlite3_vfs* vfs, void* handle, const char* sym))(void) {
  return real_vfs(vfs)->xDlSym(real_vfs(vfs), handle, sym);
}
void v_dl_close(sqlite3_vfs* vfs, void* handle) { real_vfs(vfs)->xDlClose(real_vfs(vfs), handle); }
int v_randomness(sqlite3_vfs* vfs, int n, char* out) { return real_vfs(vfs)->xRandomness(real_vfs(vfs), n, out); }
int v_sleep(sqlite3_vfs* vfs, int us) { return real_vfs(vfs)->xSleep(real_vfs(vfs), us); }
int v_current_time(sqlite3_vfs* vfs, double* out) { return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out); }
int v_last_error(sqlite3_vfs* vfs, int n, char* out) {
  return real_vfs(vfs)->xGetLastError ? real_vfs(vfs)->xGetLastError(real_vfs(vfs), n, out) : 0;
}
int v_current_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* r = real_vfs(vfs);
  // A version 1 struct ends before xCurrentTimeInt64, so the version is tested first. The fallback
  // turns days into milliseconds: 2460000.5 becomes 212544043200000.
  if (r->iVersion >= 2 && r->xCurrentTimeInt64) return r->xCurrentTimeInt64(r, out);
  double days = 0;
  int rc = r->xCurrentTime(r, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

const char* watching_vfs() {
  static std::once_flag once;
  // Static because SQLite keeps the pointer it is given at registration. If the setup throws, the
  // once flag stays unset and the next call tries again.
  static sqlite3_vfs vfs{};
  std::call_once(once, [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (!real) throw std::runtime_error("SQLite has no default VFS");
    vfs.iVersion = 2;
    // SQLite allocates this many bytes per open file, which must hold the head and the default
    // VFS's own file after it.
    vfs.szOsFile = static_cast<int>(HEAD) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = VFS_NAME;
    vfs.pAppData = real;
    vfs.xOpen = v_open;
    vfs.xDelete = v_delete;
    vfs.xAccess = v_access;
    vfs.xFullPathname = v_full_pathname;
    vfs.xDlOpen = v_dl_open;
    vfs.xDlError = v_dl_error;
    vfs.xDlSym = v_dl_sym;
    vfs.xDlClose = v_dl_close;
    vfs.xRandomness = v_randomness;
    vfs.xSleep = v_sleep;
    vfs.xCurrentTime = v_current_time;
    vfs.xGetLastError = v_last_error;
    vfs.xCurrentTimeInt64 = v_current_time64;
    // The 0 leaves the default VFS in place: only connections that name this one go through it.
    int rc = sqlite3_vfs_register(&vfs, 0);
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("cannot register a VFS: ") + sqlite3_errstr(rc));
  });
  return VFS_NAME;
}

void watch_writes(Connection& conn, WriteWatcher* watcher) {
  sqlite3_file* file = nullptr;
  int rc = sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
  // Checked before the cast below: another VFS's file has no watcher field, and the store would
  // overwrite its memory.
  if (rc != SQLITE_OK || !file || file->pMethods != &WATCHED_METHODS)
    throw std::logic_error("the database file is not opened through the watching VFS");
  reinterpret_cast<WatchedFile*>(file)->watcher = watcher;
}

}  // namespace reelkit::index
