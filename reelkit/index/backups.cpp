#include "reelkit/index/backups.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "reelkit/index/copy_watch.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/threads.h"

// The online-backup calls are used here directly (through Connection::raw): the copy runs in
// steps inside the source's own read transaction, each side with its own busy timeout.

namespace reelkit::index {

namespace fs = std::filesystem;

namespace {

util::Logger logger() { return util::get_logger("reelkit.index.db"); }

constexpr uint64_t GIB = 1073741824;
constexpr uint64_t MIB = 1048576;

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_plain_backup_name(const std::string& name) {
  return name.rfind("index-", 0) == 0 && name.size() >= 9 && ends_with(name, ".db");
}

bool is_compressed_backup_name(const std::string& name) {
  return name.rfind("index-", 0) == 0 && name.size() >= 12 && ends_with(name, ".db.gz");
}

std::string local_stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// An open descriptor closed on every path (closing it also drops its flock).
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Holds the folder's own flock while leftovers are judged and a name is claimed, so a claim
// never falls between another backup's look at a ".part" file and its removal.
Fd lock_folder(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) throw_errno("cannot open the backups folder", dir, errno);
  while (::flock(d.fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw_errno("cannot lock the backups folder", dir, errno);
  }
  return d;
}

// The ".db.part" name whose lock covers a leftover: every temporary file of one backup starts
// with "<name>.db." ("<name>.db.part", "<name>.db.part-journal", "<name>.db.gz.part").
// A backup unpacked for a restore or a check ("<name>.db.unpacked", with the journal, -wal and
// -shm files SQLite makes beside it) is owned by its own flock()ed file.
std::optional<std::string> leftover_owner(const std::string& name) {
  if (name.rfind("index-", 0) != 0) return std::nullopt;
  for (const char* tail : {".db.part", ".db.part-journal", ".db.part-wal", ".db.part-shm", ".db.gz.part"}) {
    if (ends_with(name, tail)) return name.substr(0, name.size() - std::strlen(tail)) + ".db.part";
  }
  for (const char* tail : {".db.unpacked", ".db.unpacked-journal", ".db.unpacked-wal", ".db.unpacked-shm"}) {
    if (ends_with(name, tail)) return name.substr(0, name.size() - std::strlen(tail)) + ".db.unpacked";
  }
  return std::nullopt;
}

// What a sweep removed: files, and the disk space they held.
struct Swept {
  int files = 0;
  uint64_t bytes = 0;
};

// The blocks a removal gives back: none for a file with other names left.
uint64_t freed_by_removing(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

Swept remove_leftovers_locked(const fs::path& dest_dir) {
  std::map<std::string, std::vector<fs::path>> groups;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dest_dir, ec)) {
    auto owner = leftover_owner(e.path().filename().string());
    if (owner) groups[*owner].push_back(e.path());
  }
  Swept swept;
  for (auto& group : groups) {
    // Named, not a structured binding: clang 14 refuses to capture a binding in a lambda.
    const std::string& owner = group.first;
    auto& files = group.second;
    Fd lock(::open((dest_dir / owner).c_str(), O_RDWR | O_CLOEXEC));
    if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its backup still runs
    // The owner itself goes last, while its lock is still held.
    std::stable_partition(files.begin(), files.end(), [&](const fs::path& p) { return p.filename() != owner; });
    for (const auto& f : files) {
      const uint64_t held = freed_by_removing(f);
      std::error_code rec;
      if (fs::remove(f, rec)) {
        ++swept.files;
        swept.bytes += held;
      }
    }
  }
  if (swept.files) logger()->info("removed {} leftover files of interrupted backups", swept.files);
  return swept;
}

Swept sweep_leftovers(const fs::path& dest_dir) {
  std::error_code ec;
  if (!fs::is_directory(dest_dir, ec)) return {};
  Fd folder = lock_folder(dest_dir);
  return remove_leftovers_locked(dest_dir);
}

// Claims a backup name no other backup uses: two backups with the same reason in the same
// second get "-2", "-3", ... instead of overwriting each other. The claim is the exclusive
// creation of the copy's ".db.part" file, flock()ed for the life of the backup; the final
// ".db.gz" is only ever made by renaming a finished file. Returns the held lock and the base
// path ("<folder>/<name>.db").
std::pair<Fd, fs::path> claim_name(const fs::path& dest_dir, const std::string& stem) {
  // Bounded: a folder of thousands of backups made in one second is a fault, not a reason to
  // spin.
  for (int n = 1; n <= 5000; ++n) {
    std::string base = n == 1 ? stem : stem + "-" + std::to_string(n);
    fs::path db = dest_dir / (base + ".db");
    fs::path part = dest_dir / (base + ".db.part");
    std::error_code ec;
    if (fs::exists(db, ec) || fs::exists(dest_dir / (base + ".db.gz"), ec)) continue;
    Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.fd < 0) {
      if (errno == EEXIST) continue;
      throw_errno("cannot create the backup", part, errno);
    }
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) throw_errno("cannot lock the backup", part, errno);
    return {std::move(fd), db};
  }
  throw_errno("no free backup name", dest_dir / (stem + ".db"), EEXIST);
}

// "index-<stamp>-manual.db.gz" or "index-<stamp>-manual-<n>.db.gz": a backup the user asked for.
bool made_by_user(const std::string& name) {
  if (!ends_with(name, ".db.gz")) return false;
  std::string stem = name.substr(0, name.size() - 6);
  size_t dash = stem.rfind('-');
  if (dash != std::string::npos && dash + 1 < stem.size() &&
      std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(dash) + 1, stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
    stem.erase(dash);
  return ends_with(stem, "-manual");
}

// Gives the finished file its final name without ever replacing a file of that name.
void publish(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return;
  }
  int err = errno;
  if (err == EEXIST) throw_errno("a backup of that name appeared meanwhile", to, err);
  // File systems without hard links: a rename, after checking the name is still free.
  std::error_code ec;
  if (fs::exists(to, ec)) throw_errno("a backup of that name appeared meanwhile", to, EEXIST);
  fs::rename(from, to);
}

void sync_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0 || ::fsync(fd.fd) != 0) throw_errno("cannot write the backup", path, errno);
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;


// One gzip member written as independent raw-deflate blocks, compressed side by side and
// written in order (the way pigz does it): each block but the last ends on a byte boundary with
// a sync flush, each is primed with the 32 KiB before it (so the ratio stays close to one
// stream's), and the trailer's CRC is combined from the blocks' own. Any gzip reader sees one
// ordinary stream.
namespace {

constexpr size_t GZ_BLOCK = 1 << 20;
constexpr size_t GZ_WINDOW = 32768;

struct GzBlock {
  std::vector<unsigned char> in;
  std::vector<unsigned char> out;
  uLong crc = 0;
  std::string error;
};

void deflate_block(GzBlock& block, const unsigned char* dict, size_t dict_len, bool last) {
  z_stream z{};
  if (deflateInit2(&z, BACKUP_GZIP_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    block.error = "compression error";
    return;
  }
  if (dict_len > 0) deflateSetDictionary(&z, dict, static_cast<uInt>(dict_len));
  block.out.resize(deflateBound(&z, block.in.size()) + 16);
  z.next_in = block.in.data();
  z.avail_in = static_cast<uInt>(block.in.size());
  z.next_out = block.out.data();
  z.avail_out = static_cast<uInt>(block.out.size());
  int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  if ((last && rc != Z_STREAM_END) || (!last && rc != Z_OK) || z.avail_in != 0) block.error = "compression error";
  block.out.resize(block.out.size() - z.avail_out);
  deflateEnd(&z);
  block.crc = crc32(0L, block.in.data(), static_cast<uInt>(block.in.size()));
}

}  // namespace

void write_fully(int fd, const unsigned char* p, size_t n, const fs::path& to) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write " + to.filename().string() + ": " + std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Compresses `from` into the already created file behind `fd` (which this takes over).
// Returns false, having written only part of it, when `stopping` answered true between blocks.
bool compress_file(const fs::path& from, int fd, const fs::path& to,
                   const std::function<void(const std::string&)>& on_stage,
                   const std::function<bool()>& stopping = {}) {
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  File in(std::fopen(from.c_str(), "rbe"));
  if (!in) throw_errno("cannot read the copy", from, errno);
  auto write_all = [&](const unsigned char* p, size_t n) { write_fully(fd, p, n, to); };
  // The gzip header: no name, no time, "fastest" flag when level 1, Unix.
  const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, BACKUP_GZIP_LEVEL == 1 ? 4 : 0, 3};
  write_all(header, sizeof header);

  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  const size_t batch = threads * 2;
  std::vector<GzBlock> blocks(batch);
  std::vector<unsigned char> dict;  // the last 32 KiB of the previous batch
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t total = 0;
  bool told = false;
  bool done = false;
  while (!done) {
    if (stopping && stopping()) return false;
    size_t filled = 0;
    for (; filled < batch; ++filled) {
      auto& b = blocks[filled];
      b.in.resize(GZ_BLOCK);
      size_t n = std::fread(b.in.data(), 1, GZ_BLOCK, in.get());
      b.in.resize(n);
      b.error.clear();
      if (n < GZ_BLOCK) {
        if (std::ferror(in.get())) throw_errno("cannot read the copy", from, errno);
        done = true;
        if (n > 0 || filled == 0) ++filled;  // an empty final block still closes the stream
        break;
      }
    }
    // A full read that hit the end exactly is found out by the next read: peek one byte.
    if (!done) {
      int c = std::fgetc(in.get());
      if (c == EOF) {
        if (std::ferror(in.get())) throw_errno("cannot read the copy", from, errno);
        done = true;
      } else {
        std::ungetc(c, in.get());
      }
    }
    std::vector<std::thread> workers;
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < filled;) {
        const std::vector<unsigned char>& prev = i == 0 ? dict : blocks[i - 1].in;
        size_t dlen = std::min(prev.size(), GZ_WINDOW);
        deflate_block(blocks[i], prev.data() + (prev.size() - dlen), dlen, done && i + 1 == filled);
      }
    };
    for (unsigned t = 1; t < std::min<size_t>(threads, filled); ++t) workers.emplace_back(work);
    work();
    for (auto& w : workers) w.join();
    for (size_t i = 0; i < filled; ++i) {
      auto& b = blocks[i];
      if (!b.error.empty()) throw std::runtime_error("cannot write " + to.filename().string() + ": " + b.error);
      write_all(b.out.data(), b.out.size());
      crc = crc32_combine(crc, b.crc, static_cast<z_off_t>(b.in.size()));
      total += b.in.size();
    }
    if (filled > 0) {
      const auto& last_in = blocks[filled - 1].in;
      size_t keep = std::min(last_in.size(), GZ_WINDOW);
      dict.assign(last_in.end() - static_cast<std::ptrdiff_t>(keep), last_in.end());
    }
    if (on_stage && !told) {
      told = true;
      on_stage("compressing");
    }
  }
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>((total >> (8 * i)) & 0xff);
  write_all(trailer, sizeof trailer);
  int rc = ::close(fd);
  closer.fd = -1;
  if (rc != 0) throw std::runtime_error("cannot write " + to.filename().string() + ": " + std::strerror(errno));
  return true;
}


// Reads `n` bytes at `offset`; what lies past the end of the file reads as zeros (the
// lock-byte page at the end of a copy that stops there).
void read_at(int fd, unsigned char* p, size_t n, uint64_t offset, const fs::path& from) {
  const long got = util::read_at_most(fd, p, n, offset);
  if (got < 0) throw_errno("cannot read the copy", from, errno);
  std::memset(p + got, 0, n - static_cast<size_t>(got));
}

// Page 1 as deflate blocks stored uncompressed (each at most 65535 bytes), so its room in the
// output is known before its content is.
constexpr size_t STORED_MAX = 65535;
uint64_t stored_size(uint64_t bytes) { return bytes + 5 * ((bytes + STORED_MAX - 1) / STORED_MAX); }
void append_stored(std::vector<unsigned char>& out, const unsigned char* p, size_t n) {
  while (n > 0) {
    const size_t len = std::min(n, STORED_MAX);
    const unsigned char head[5] = {0,  // not the last block, type "stored"; the rest of the byte pads
                                   static_cast<unsigned char>(len & 0xff), static_cast<unsigned char>(len >> 8),
                                   static_cast<unsigned char>(~len & 0xff),
                                   static_cast<unsigned char>((~len >> 8) & 0xff)};
    out.insert(out.end(), head, head + 5);
    out.insert(out.end(), p, p + len);
    p += len;
    n -= len;
  }
}

// Compresses the copy's blocks while SQLite is still writing it: a block goes to a worker once
// its pages and the previous block's (its dictionary) are written, and the results are written
// out in order after the room kept for page 1.
class Overlapped : public WriteWatcher {
 public:
  Overlapped(PageLedger ledger, int in_fd, int out_fd, fs::path from, fs::path to,
             std::function<void()> on_first_block)
      : ledger_(std::move(ledger)),
        in_fd_(in_fd),
        out_fd_(out_fd),
        from_(std::move(from)),
        to_(std::move(to)),
        on_first_block_(std::move(on_first_block)) {}
  ~Overlapped() override { stop(); }

  void on_write(uint64_t offset, uint64_t amount) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (ledger_.written(offset, amount) >= 0 || !ledger_.sound()) cv_.notify_all();
  }
  void on_truncate(uint64_t size) override {
    std::lock_guard<std::mutex> lk(mu_);
    ledger_.truncated(size);
    if (!ledger_.sound()) cv_.notify_all();
  }

  void start(unsigned threads) {
    window_ = 4 * threads;
    for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }

  // The copy has ended (`copied`: successfully). Waits for the workers; true when every block
  // was compressed and written. A copy the ledger cannot vouch for stops them early.
  bool finish(bool copied) {
    bool gave_up = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      gave_up = !copied || !ledger_.complete();
      if (gave_up) stop_ = true;
      cv_.notify_all();
    }
    join();
    std::lock_guard<std::mutex> lk(mu_);
    if (!error_.empty()) throw std::runtime_error(error_);
    return !gave_up && next_emit_ == ledger_.blocks();
  }

  uLong crc() const { return crc_; }
  uint64_t length() const { return length_; }

 private:
  void stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    join();
  }
  void join() {
    for (auto& w : workers_)
      if (w.joinable()) w.join();
    workers_.clear();
  }
  bool ready(uint64_t b) const { return ledger_.whole(b) && (b == 0 || ledger_.whole(b - 1)); }
  void fail(const std::string& why) {
    std::lock_guard<std::mutex> lk(mu_);
    if (error_.empty()) error_ = why;
    stop_ = true;
    cv_.notify_all();
  }

  void work() {
    GzBlock block;
    std::vector<unsigned char> dict;
    try {
      for (;;) {
        uint64_t b = 0, offset = 0, size = 0, dict_len = 0;
        {
          std::unique_lock<std::mutex> lk(mu_);
          cv_.wait(lk, [&] {
            return stop_ || next_claim_ >= ledger_.blocks() ||
                   (next_claim_ < next_emit_ + window_ && ready(next_claim_));
          });
          if (stop_ || next_claim_ >= ledger_.blocks()) return;
          b = next_claim_++;
          offset = ledger_.block_offset(b);
          size = ledger_.block_size(b);
          // The first block follows page 1, which is not final yet: it goes without one.
          dict_len = b == 0 ? 0 : std::min<uint64_t>(GZ_WINDOW, ledger_.block_size(b - 1));
        }
        block.in.resize(size);
        read_at(in_fd_, block.in.data(), size, offset, from_);
        dict.resize(dict_len);
        if (dict_len) read_at(in_fd_, dict.data(), dict_len, offset - dict_len, from_);
        block.error.clear();
        deflate_block(block, dict.data(), dict_len, b + 1 == ledger_.blocks());
        if (!block.error.empty()) throw std::runtime_error("cannot write " + to_.filename().string() + ": " + block.error);
        {
          std::lock_guard<std::mutex> lk(mu_);
          done_.emplace(b, Done{std::move(block.out), block.crc, size});
        }
        block.out = {};
        emit();
      }
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  // Writes the finished blocks that are next in order; one thread at a time does it.
  void emit() {
    std::unique_lock<std::mutex> lk(mu_);
    if (emitting_) return;  // that thread will find this block too
    emitting_ = true;
    bool first = false;
    while (error_.empty()) {
      auto it = done_.find(next_emit_);
      if (it == done_.end()) break;
      Done d = std::move(it->second);
      done_.erase(it);
      lk.unlock();
      try {
        write_fully(out_fd_, d.out.data(), d.out.size(), to_);
      } catch (...) {
        lk.lock();
        emitting_ = false;
        throw;
      }
      crc_ = crc32_combine(crc_, d.crc, static_cast<z_off_t>(d.length));
      length_ += d.length;
      first = first || next_emit_ == 0;
      lk.lock();
      ++next_emit_;
      cv_.notify_all();
    }
    emitting_ = false;
    lk.unlock();
    if (first && on_first_block_) on_first_block_();
  }

  struct Done {
    std::vector<unsigned char> out;
    uLong crc;
    uint64_t length;
  };
  PageLedger ledger_;
  int in_fd_;
  int out_fd_;
  fs::path from_, to_;
  std::function<void()> on_first_block_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::map<uint64_t, Done> done_;
  uint64_t window_ = 8;
  uint64_t next_claim_ = 0;
  uint64_t next_emit_ = 0;
  bool emitting_ = false;
  bool stop_ = false;
  std::string error_;
  uLong crc_ = crc32(0L, Z_NULL, 0);
  uint64_t length_ = 0;
};

constexpr int COPY_STEP_PAGES = 1024;

void report_copied(sqlite3_backup* b, const std::function<void(double)>& on_progress) {
  if (!on_progress) return;
  const int total = sqlite3_backup_pagecount(b);
  if (total > 0) on_progress(1.0 - static_cast<double>(sqlite3_backup_remaining(b)) / total);
}

// SQLite's online backup of `src` into `dst`, `pages` at a step: says "copying" once the first
// step is in and how far it is after each. Returns the last step's code and the finish's.
std::pair<int, int> copy_in_steps(Connection& dst, Connection& src, int pages,
                                  const std::function<void(const std::string&)>& on_stage,
                                  const std::function<void(double)>& on_progress) {
  struct BackupFinisher {
    void operator()(sqlite3_backup* b) const { sqlite3_backup_finish(b); }
  };
  std::unique_ptr<sqlite3_backup, BackupFinisher> b(sqlite3_backup_init(dst.raw(), "main", src.raw(), "main"));
  if (!b) dst.raise(sqlite3_errcode(dst.raw()));
  int rc = SQLITE_OK;
  bool first = true;
  do {
    rc = sqlite3_backup_step(b.get(), pages);
    if (first && (rc == SQLITE_OK || rc == SQLITE_DONE) && on_stage) on_stage("copying");
    first = false;
    report_copied(b.get(), on_progress);
  } while (rc == SQLITE_OK);
  const int finish = sqlite3_backup_finish(b.release());
  return {rc, finish};
}

// The plain copy of a backup made with BackupOptions::plain: SQLite's online backup in steps,
// into a file that needs no journal (a failed copy is thrown away).
void copy_plain(const fs::path& db_path, const fs::path& part, const std::function<void(const std::string&)>& on_stage,
                const std::function<void(double)>& on_progress) {
  Connection src = open_plain(db_path, BACKUP_BUSY_TIMEOUT_S);
  Connection::OpenOptions o;
  o.create = true;
  o.busy_timeout_s = BACKUP_BUSY_TIMEOUT_S;
  o.implicit_transactions = false;
  o.foreign_keys = false;
  Connection dst = Connection::open(part, o);
  dst.execute_script("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
  // Large steps: each takes the source's read lock anew.
  const auto [rc, finish] = copy_in_steps(dst, src, 16 * COPY_STEP_PAGES, on_stage, on_progress);
  if (rc != SQLITE_DONE) dst.raise(rc);
  if (finish != SQLITE_OK) dst.raise(finish);
  src.close();
  dst.close();
  if (on_stage) on_stage("copied");
}

// The plain copy as the file's own bytes, read through SQLite's handle of the file while
// nothing can change it: the write-ahead log is checkpointed whole and emptied, then a read of
// the file is held for the copy. A read begun on an empty log reads the file alone, and no
// checkpoint writes into the file while such a read lasts, whoever writes meanwhile (their
// commits wait in the log), so the file is one consistent state throughout. About three
// times as fast as the online backup, which takes every page apart and puts it back.
// The bytes go into `out_fd` (the backup's claimed ".db.part", empty), not yet synced.
// Returns false, having written nothing that counts, when the file cannot be held still so (an
// index not in write-ahead mode, or one whose log another connection keeps from emptying).
// The file is read through SQLite's handle and never opened here: closing a descriptor of
// the file would drop every lock this process holds on it, SQLite's included.
bool copy_still_file(const fs::path& db_path, int out_fd, const fs::path& part,
                     const std::function<void(const std::string&)>& on_stage,
                     const std::function<void(double)>& on_progress) {
  Connection src = open_plain(db_path, BACKUP_BUSY_TIMEOUT_S);
  src.query_one("SELECT count(*) FROM sqlite_master");  // reads the header: the journal mode is known
  if (src.query_one("PRAGMA journal_mode")->text(0) != "wal") return false;
  auto emptied = src.query_one("PRAGMA wal_checkpoint(TRUNCATE)");  // busy, log frames, checkpointed
  if (!emptied || emptied->integer(0) != 0) return false;
  src.begin();
  src.query_one("SELECT count(*) FROM sqlite_master");
  // A commit between the checkpoint and the read's start put frames in the log: the read may
  // then take its pages from there, and a checkpoint may still write into the file.
  struct stat wal {};
  const fs::path wal_path = db_path.string() + "-wal";
  if (::stat(wal_path.c_str(), &wal) == 0 ? wal.st_size != 0 : errno != ENOENT) return false;

  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(src.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return false;
  sqlite3_int64 size = 0;
  if (const int rc = file->pMethods->xFileSize(file, &size); rc != SQLITE_OK) src.raise(rc);
  // Blocks of 1 MiB copy as fast as the kernel's own copy between two files. The writing to
  // the disk is left to the sync that follows: starting it during the copy (sync_file_range)
  // made the copy wait on the disk's queue, half again as long, where the sync after runs
  // beside an update's steps.
  constexpr sqlite3_int64 BLOCK = 1 << 20;
  std::vector<unsigned char> buf(BLOCK);
  for (sqlite3_int64 at = 0; at < size;) {
    const int n = static_cast<int>(std::min(BLOCK, size - at));
    if (const int rc = file->pMethods->xRead(file, buf.data(), n, at); rc != SQLITE_OK) src.raise(rc);
    write_fully(out_fd, buf.data(), static_cast<size_t>(n), part);
    if (at == 0 && on_stage) on_stage("copying");
    at += n;
    if (on_progress && (at % (16 * BLOCK) == 0 || at == size))
      on_progress(static_cast<double>(at) / static_cast<double>(size));
  }
  if (size == 0 && on_progress) on_progress(1.0);
  src.close();
  if (on_stage) on_stage("copied");
  return true;
}

// The page holding the byte SQLite locks on (1 GiB in unless the library was told otherwise,
// hence asking it): SQLite never writes that page and leaves it out of every database.
uint64_t lock_byte_page(uint32_t page_size) {
  int pending = sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, 0);
  const uint64_t at = pending > 0 ? static_cast<uint64_t>(pending) : uint64_t{0x40000000};
  return at / page_size + 1;
}

// Copies `db_path` into `part` with SQLite's online backup and compresses it into `out_fd`
// (positioned at its start) at the same time. Returns false, with the copy complete and
// nothing written to `out_fd` that matters, when the copy must be compressed afterwards: a
// database of one page or none, or SQLite wrote the copy in a way the ledger cannot vouch for.
bool copy_and_compress(const fs::path& db_path, const fs::path& part, int out_fd, const fs::path& gz_part,
                       const std::function<void(const std::string&)>& on_stage,
                       const std::function<void(double)>& on_progress) {
  Connection src = open_plain(db_path, BACKUP_BUSY_TIMEOUT_S);
  // A read transaction of the source's own, held across the steps: SQLite then opens none per
  // step, so a write by another connection can neither restart the copy nor move the snapshot
  // the page count below was read from.
  src.begin();
  src.query_one("SELECT count(*) FROM sqlite_master");
  const auto page_size = static_cast<uint32_t>(src.query_one("PRAGMA page_size")->integer(0));
  const auto page_count = static_cast<uint64_t>(src.query_one("PRAGMA page_count")->integer(0));

  Connection::OpenOptions o;
  o.create = true;
  o.busy_timeout_s = BACKUP_BUSY_TIMEOUT_S;
  o.implicit_transactions = false;
  o.foreign_keys = false;
  o.vfs = watching_vfs();  // after the first open: SQLite's configuration precedes it
  Connection dst = Connection::open(part, o);
  // The copy is thrown away if anything fails and only its compressed form is kept (and
  // synced), so it needs neither a rollback journal (one would grow as large as the index) nor
  // syncs. A small cache sends pages to the file, and so to the compression, soon after SQLite
  // copies them.
  dst.execute_script("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=256");
  if (page_count < 2 || GZ_BLOCK % page_size != 0) {
    copy_database(src, dst);
    if (on_progress) on_progress(1.0);
    return false;
  }

  Fd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw_errno("cannot read the copy", part, errno);
  const uint64_t head_size = 10 + stored_size(page_size);
  if (::lseek(out_fd, static_cast<off_t>(head_size), SEEK_SET) < 0) throw_errno("cannot write the backup", gz_part, errno);
  Overlapped overlapped(PageLedger(page_size, page_count, lock_byte_page(page_size), GZ_BLOCK), in.fd, out_fd, part,
                        gz_part, [&] {
                          if (on_stage) on_stage("compressing");
                        });
  watch_writes(dst, &overlapped);
  // Whatever happens, the copy's connection reports to nobody once `overlapped` goes.
  struct Unwatch {
    Connection& c;
    ~Unwatch() {
      if (c.is_open()) watch_writes(c, nullptr);
    }
  } unwatch{dst};
  overlapped.start(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));

  const auto [rc, finish] = copy_in_steps(dst, src, COPY_STEP_PAGES, on_stage, on_progress);
  if (rc != SQLITE_DONE || finish != SQLITE_OK) {
    overlapped.finish(false);
    dst.raise(rc != SQLITE_DONE ? rc : finish);
  }
  src.close();
  dst.close();
  if (on_stage) on_stage("copied");
  if (!overlapped.finish(true)) {
    logger()->warn("the index copy was written in an unexpected order; compressing it after the copy");
    return false;
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw_errno("cannot read the copy", part, errno);
  if (static_cast<uint64_t>(st.st_size) != page_count * page_size ||
      overlapped.length() + page_size != page_count * page_size) {
    logger()->warn("the index copy has an unexpected size; compressing it after the copy");
    return false;
  }

  // Page 1, final only now, into the room kept for it after the gzip header.
  std::vector<unsigned char> page1(page_size);
  read_at(in.fd, page1.data(), page1.size(), 0, part);
  std::vector<unsigned char> head = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, BACKUP_GZIP_LEVEL == 1 ? 4 : 0, 3};
  append_stored(head, page1.data(), page1.size());
  for (size_t off = 0; off < head.size();) {
    ssize_t w = ::pwrite(out_fd, head.data() + off, head.size() - off, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write the backup", gz_part, errno);
    }
    off += static_cast<size_t>(w);
  }
  uLong crc = crc32_combine(crc32(0L, page1.data(), page_size), overlapped.crc(),
                            static_cast<z_off_t>(overlapped.length()));
  const uint64_t total = page_count * page_size;
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>((total >> (8 * i)) & 0xff);
  write_fully(out_fd, trailer, sizeof trailer, gz_part);
  return true;
}

void unpack_file(const fs::path& from, const fs::path& to) {
  gzFile in = gzopen(from.c_str(), "rbe");
  if (!in) throw_errno("cannot open the backup", from, errno ? errno : ENOENT);
  gzbuffer(in, 1 << 20);
  auto damaged = [&](const std::string& why) {
    return GzipError("The compressed backup " + from.filename().string() + " is damaged or incomplete (" + why +
                     ").");
  };
  if (gzdirect(in)) {
    gzclose_r(in);
    throw damaged("not gzip data");
  }
  File out(std::fopen(to.c_str(), "wbe"));
  if (!out) {
    int err = errno;
    gzclose_r(in);
    throw_errno("cannot unpack the backup", to, err);
  }
  std::vector<char> buf(_GZ_CHUNK);
  while (true) {
    int n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()));
    int errnum = 0;
    const char* msg = gzerror(in, &errnum);
    if (n < 0 || (errnum != Z_OK && errnum != Z_STREAM_END)) {
      std::string why = errnum == Z_ERRNO ? std::strerror(errno) : (msg && *msg ? msg : "read error");
      gzclose_r(in);
      throw damaged(why);
    }
    if (n == 0) break;
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
      int err = errno;
      gzclose_r(in);
      throw_errno("cannot unpack the backup", to, err);
    }
  }
  gzclose_r(in);
  if (std::fflush(out.get()) != 0) throw_errno("cannot unpack the backup", to, errno);
}

}  // namespace

uint64_t free_bytes(const fs::path& path) {
  return static_cast<uint64_t>(std::max<int64_t>(0, reelkit::free_bytes(path)));
}

Connection open_plain(const fs::path& path, double busy_timeout_s) {
  Connection::OpenOptions o;
  o.create = false;
  o.busy_timeout_s = busy_timeout_s;
  o.implicit_transactions = false;
  o.foreign_keys = false;
  o.wal = false;
  return Connection::open(path, o);
}

void copy_database(Connection& source, Connection& dest, const std::function<void(double)>& on_progress) {
  if (on_progress) {
    const auto [rc, finish] = copy_in_steps(dest, source, 16 * COPY_STEP_PAGES, {}, on_progress);
    if (rc != SQLITE_DONE) dest.raise(rc);
    if (finish != SQLITE_OK) dest.raise(finish);
    return;
  }
  sqlite3_backup* b = sqlite3_backup_init(dest.raw(), "main", source.raw(), "main");
  if (!b) dest.raise(sqlite3_errcode(dest.raw()));
  int rc = sqlite3_backup_step(b, -1);
  int finish = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) dest.raise(rc);
  if (finish != SQLITE_OK) dest.raise(finish);
}

std::vector<fs::path> list_backups(const fs::path& dest_dir) {
  std::error_code ec;
  if (!fs::is_directory(dest_dir, ec)) return {};
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Entry> plain, packed;
  for (const auto& e : fs::directory_iterator(dest_dir, ec)) {
    std::error_code fec;
    if (!e.is_regular_file(fec)) continue;
    std::string name = e.path().filename().string();
    bool is_plain = is_plain_backup_name(name);
    if (!is_plain && !is_compressed_backup_name(name)) continue;
    auto mtime = fs::last_write_time(e.path(), fec);
    if (fec) continue;  // gone since the listing
    (is_plain ? plain : packed).push_back({e.path(), mtime});
  }
  std::vector<Entry> all = std::move(plain);
  all.insert(all.end(), packed.begin(), packed.end());
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  std::vector<fs::path> out;
  out.reserve(all.size());
  for (auto& e : all) out.push_back(std::move(e.path));
  return out;
}

std::vector<fs::path> uncompressed_backups(const fs::path& dest_dir) {
  std::vector<fs::path> out;
  for (auto& p : list_backups(dest_dir))
    if (is_plain_backup_name(p.filename().string())) out.push_back(std::move(p));
  return out;
}

int remove_backup_leftovers(const fs::path& dest_dir) { return sweep_leftovers(dest_dir).files; }

namespace {

// One backup from its claimed name on: the names it uses, its claim, and the options it was
// asked with. Its temporaries go when it fails or ends.
struct Claimed {
  fs::path dest_dir;
  std::string reason;
  BackupOptions options;
  Fd claim;
  fs::path base;     // "<folder>/<name>.db"
  fs::path part;     // ".db.part": the claim, and the plain copy
  fs::path gz;       // ".db.gz"
  fs::path gz_part;  // ".db.gz.part"
  fs::path made;     // the final name

  void remove_temporaries() {
    std::error_code rec;
    fs::remove(gz_part, rec);
    fs::path journal = part;
    journal += "-journal";
    fs::remove(journal, rec);
    fs::remove(part, rec);  // the claim goes last, while its lock is still held
  }
};

// Checks for room and claims a name; none when there is no index file or no room.
std::optional<Claimed> claim_backup(const fs::path& db_path, const fs::path& dest_dir, const std::string& reason,
                                    const BackupOptions& options) {
  std::error_code ec;
  if (!fs::is_regular_file(db_path, ec)) return std::nullopt;
  fs::create_directories(dest_dir);
  // Leftovers of killed backups, restores and checks go first, and the room they held counts as
  // free: they may be what the room rule misses (an unpacked backup with its -wal is as large as
  // the index). The space is measured before the sweep and what it removed is added, because
  // some file systems (btrfs among them) report a removed file's blocks as free only once their
  // transaction commits, seconds later.
  const uint64_t measured = options.free_bytes ? options.free_bytes(dest_dir) : free_bytes(dest_dir);
  const Swept swept = sweep_leftovers(dest_dir);
  const uint64_t size = fs::file_size(db_path);
  const uint64_t free = measured + swept.bytes;
  if (static_cast<double>(free) < static_cast<double>(size) * 1.7 + static_cast<double>(GIB)) {
    logger()->warn("not enough free space to back up the index ({} MB)", size / MIB);
    return std::nullopt;
  }
  const std::time_t now = options.clock ? options.clock() : std::time(nullptr);
  Claimed c;
  c.dest_dir = dest_dir;
  c.reason = reason;
  c.options = options;
  {
    Fd folder = lock_folder(dest_dir);
    std::tie(c.claim, c.base) = claim_name(dest_dir, "index-" + local_stamp(now) + "-" + reason);
  }
  c.part = c.base;
  c.part += ".part";
  c.gz = c.base;
  c.gz += ".gz";
  c.gz_part = c.gz;
  c.gz_part += ".part";
  c.made = options.plain ? c.base : c.gz;
  if (options.on_stage) options.on_stage("claimed");
  return c;
}

// Makes the copy: for a plain backup the ".db.part" file, not yet synced; otherwise the
// compressed ".db.gz.part", synced and published.
void make_copy(Claimed& c, const fs::path& db_path) {
  const BackupOptions& o = c.options;
  if (o.plain) {
    if (!copy_still_file(db_path, c.claim.fd, c.part, o.on_stage, o.on_progress)) {
      if (::ftruncate(c.claim.fd, 0) != 0) throw_errno("cannot write the backup", c.part, errno);
      copy_plain(db_path, c.part, o.on_stage, o.on_progress);
    }
    return;
  }
  Fd out(::open(c.gz_part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.fd < 0) throw_errno("cannot create the backup", c.gz_part, errno);
  if (copy_and_compress(db_path, c.part, out.fd, c.gz_part, o.on_stage, o.on_progress)) {
    if (::close(std::exchange(out.fd, -1)) != 0) throw_errno("cannot write the backup", c.gz_part, errno);
  } else {
    if (::ftruncate(out.fd, 0) != 0 || ::lseek(out.fd, 0, SEEK_SET) != 0)
      throw_errno("cannot write the backup", c.gz_part, errno);
    if (o.on_stage) o.on_stage("compressing the copy");
    compress_file(c.part, std::exchange(out.fd, -1), c.gz_part, o.on_stage);  // closes it on every path
  }
  sync_file(c.gz_part);
  publish(c.gz_part, c.gz);
}

// From the copy to a backup that outlasts a power cut under its final name, and the folder
// pruned. Temporaries go whichever way it ends.
fs::path settle(Claimed& c) {
  const BackupOptions& o = c.options;
  try {
    if (o.plain) {
      if (::fsync(c.claim.fd) != 0) throw_errno("cannot write the backup", c.part, errno);
      // The claim's lock stays on the file under its new name until the claim goes below.
      publish(c.part, c.base);
    }
  } catch (...) {
    c.remove_temporaries();
    throw;
  }
  // The new name lives in the folder's own entries: until they reach the disk a power cut can
  // take the backup away although its content was synced. The backup is whole either way, so a
  // failed flush is reported, not turned into a failed backup.
  try {
    if (o.sync_folder)
      o.sync_folder(c.dest_dir);
    else
      util::sync_folder(c.dest_dir);
  } catch (const fs::filesystem_error& e) {
    logger()->warn("couldn't flush the backups folder after {}: {}", c.made.filename().string(), e.what());
  }
  c.remove_temporaries();
  c.claim.reset();

  std::vector<fs::path> listed = list_backups(c.dest_dir);
  // The new backup counts as the newest even when older files carry later times (a clock set
  // back since they were written); otherwise pruning could delete the copy just made.
  // A named copy: clang before 16 refuses to capture a structured binding in a lambda.
  const fs::path new_name = c.made.filename();
  std::stable_partition(listed.begin(), listed.end(),
                        [&](const fs::path& p) { return p.filename() == new_name; });
  // The copy taken before a restore is the agent's, not the user's: it never pushes out a
  // backup the user made, however many restores come after one another.
  const bool safety_copy = c.reason == "before-restore";
  std::error_code ec;
  for (size_t i = BACKUPS_KEEP; i < listed.size(); ++i) {
    if (o.spare && fs::equivalent(listed[i], *o.spare, ec)) continue;
    if (safety_copy && made_by_user(listed[i].filename().string())) continue;
    std::error_code rec;
    fs::remove(listed[i], rec);
    if (rec && rec != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("cannot remove an old backup", listed[i], rec);
  }
  logger()->info("backed up the index to {} ({} MB)", c.made.filename().string(), fs::file_size(c.made) / MIB);
  return c.made;
}

// A claimed backup with its copy made, or none when no backup is made; a failed copy leaves no
// temporary file behind.
std::optional<Claimed> claim_and_copy(const fs::path& db_path, const fs::path& dest_dir, const std::string& reason,
                                      const BackupOptions& options) {
  std::optional<Claimed> c = claim_backup(db_path, dest_dir, reason, options);
  if (!c) return std::nullopt;
  try {
    make_copy(*c, db_path);
  } catch (...) {
    c->remove_temporaries();
    throw;
  }
  return c;
}

}  // namespace

std::optional<fs::path> backup(const fs::path& db_path, const fs::path& dest_dir, const std::string& reason,
                               const BackupOptions& options) {
  std::optional<Claimed> c = claim_and_copy(db_path, dest_dir, reason, options);
  if (!c) return std::nullopt;
  return settle(*c);
}

struct BackupUnderway::State {
  Claimed claimed;
  std::thread thread;
  std::optional<fs::path> made;
  std::exception_ptr failed;
};

BackupUnderway::BackupUnderway(std::unique_ptr<State> state) : state_(std::move(state)) {}
BackupUnderway::BackupUnderway(BackupUnderway&&) noexcept = default;
BackupUnderway& BackupUnderway::operator=(BackupUnderway&& o) noexcept {
  if (this != &o) {
    end();
    state_ = std::move(o.state_);
  }
  return *this;
}
BackupUnderway::~BackupUnderway() { end(); }

void BackupUnderway::end() noexcept {
  if (!state_ || !state_->thread.joinable()) return;
  state_->thread.join();
  if (state_->failed) {
    try {
      std::rethrow_exception(state_->failed);
    } catch (const std::exception& e) {
      logger()->warn("the backup {} failed: {}", state_->claimed.made.filename().string(), e.what());
    } catch (...) {
    }
  }
}

fs::path BackupUnderway::wait() {
  if (!state_) throw std::logic_error("no backup underway");
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->failed) std::rethrow_exception(state_->failed);
  return *state_->made;
}

std::optional<BackupUnderway> begin_backup(const fs::path& db_path, const fs::path& dest_dir,
                                           const std::string& reason, const BackupOptions& options) {
  BackupOptions plain = options;
  plain.plain = true;
  std::optional<Claimed> c = claim_and_copy(db_path, dest_dir, reason, plain);
  if (!c) return std::nullopt;
  auto state = std::make_unique<BackupUnderway::State>();
  state->claimed = std::move(*c);
  BackupUnderway::State* st = state.get();
  st->thread = util::start_thread("backup-sync", [st] {
    try {
      st->made = settle(st->claimed);
    } catch (...) {
      st->failed = std::current_exception();
    }
  });
  return BackupUnderway(std::move(state));
}

std::optional<fs::path> compress_backup(const fs::path& plain, const std::function<bool()>& stopping) {
  const fs::path dir = plain.parent_path();
  fs::path claim_path = plain;
  claim_path += ".part";
  fs::path gz = plain;
  gz += ".gz";
  fs::path gz_part = gz;
  gz_part += ".part";
  // The claim file makes the ".gz.part" a live backup's for the leftover sweep, as the copy's
  // claim does for a backup being made.
  Fd claim;
  {
    Fd folder = lock_folder(dir);
    std::error_code ec;
    if (!fs::is_regular_file(plain, ec)) return std::nullopt;  // pruned, or compressed already
    claim = Fd(::open(claim_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (claim.fd < 0) throw_errno("cannot create the backup", claim_path, errno);
    if (::flock(claim.fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;  // another process compresses it
  }
  auto remove_temporaries = [&] {
    std::error_code rec;
    fs::remove(gz_part, rec);
    fs::remove(claim_path, rec);  // the claim goes last, while its lock is still held
  };
  try {
    Fd out(::open(gz_part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) throw_errno("cannot create the backup", gz_part, errno);
    if (!compress_file(plain, std::exchange(out.fd, -1), gz_part, {}, stopping)) {
      remove_temporaries();
      return std::nullopt;
    }
    sync_file(gz_part);
    Fd folder = lock_folder(dir);
    std::error_code ec;
    const auto when = fs::last_write_time(plain, ec);
    if (ec) {  // pruned while it was compressed
      remove_temporaries();
      return std::nullopt;
    }
    // The compressed file keeps the copy's time: it is the same backup, in the same place
    // among the others.
    fs::last_write_time(gz_part, when, ec);
    publish(gz_part, gz);
    fs::remove(plain, ec);
  } catch (...) {
    remove_temporaries();
    throw;
  }
  try {
    util::sync_folder(dir);
  } catch (const fs::filesystem_error& e) {
    logger()->warn("couldn't flush the backups folder after {}: {}", gz.filename().string(), e.what());
  }
  remove_temporaries();
  logger()->info("compressed the backup {} ({} MB)", gz.filename().string(), fs::file_size(gz) / MIB);
  return gz;
}

PlainFile::PlainFile(const fs::path& source) {
  if (source.extension() != ".gz") {
    path_ = source;
    return;
  }
  fs::path unpacked = source.parent_path() / (source.stem().string() + ".unpacked");
  // Locked for as long as it is used, so the leftover sweep leaves it alone (and a second use of
  // the same backup waits instead of unpacking over it); a process killed while using it leaves
  // a file nobody locks, which the next sweep removes.
  // The lock taken must be on the file that the name holds when it is taken: a use that
  // waited for another's end wakes holding the file that one removed on leaving (or a sweep
  // removed), and would then unpack into a new file nobody locks. So a lock on a file the name
  // no longer leads to is let go and taken again on the name's file.
  while (true) {
    lock_fd_ = ::open(unpacked.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) throw_errno("cannot unpack the backup", unpacked, errno);
    while (::flock(lock_fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int err = errno;
        ::close(std::exchange(lock_fd_, -1));
        throw_errno("cannot lock the unpacked backup", unpacked, err);
      }
    }
    struct stat held {}, named {};
    if (::fstat(lock_fd_, &held) != 0) {
      const int err = errno;
      ::close(std::exchange(lock_fd_, -1));
      throw_errno("cannot lock the unpacked backup", unpacked, err);
    }
    if (::stat(unpacked.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) break;
    ::close(std::exchange(lock_fd_, -1));
  }
  path_ = unpacked;
  unpacked_ = true;
  try {
    unpack_file(source, unpacked);
  } catch (...) {
    remove_unpacked();
    throw;
  }
}

void PlainFile::remove_unpacked() {
  std::error_code ec;
  for (const char* tail : {"-journal", "-wal", "-shm"}) fs::remove(fs::path(path_.string() + tail), ec);
  fs::remove(path_, ec);  // the locked file goes last
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
  unpacked_ = false;
}

PlainFile::~PlainFile() {
  if (unpacked_) remove_unpacked();
}

}  // namespace reelkit::index
