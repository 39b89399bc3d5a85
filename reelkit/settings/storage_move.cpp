// A move goes: made (items and total measured) -> copying -> either undone (the error then
// propagates) or the originals removed -> a last progress report of (total, total). The stage
// the rest of the process reads (move_stage) is `copying` from the start, `none` again after an
// undo, and `moved` from the end of the copy, before the first original is removed.
//
// Invariant of the undo: `made` lists, in creation order, every path at the target that did
// not exist before the move touched it. Undoing removes exactly those, newest first, a folder
// only when it is empty by then, so folders and files that were in the target before the move,
// and files that came into its folders meanwhile, stay.
//
// Invariant of every removal of data (the old place after a copy, either side at the next
// start): a file goes only when the other side holds a file of the same relative name and size
// (a link: one with the same text), a folder only when it is empty once its copies are gone, an
// index only when the move's mark shows it unchanged since the copy. So nothing a move did not
// copy is ever removed, whatever a record names.
#include "reelkit/settings/storage_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "reelkit/datadir/own_file.h"
#include "reelkit/settings/settings.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/branding.h"
#include "reelkit/util/cache_file.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/process.h"
#include "reelkit/util/walk_away.h"

namespace reelkit {

namespace fs = std::filesystem;

namespace {

util::Logger move_log() { return util::get_logger("reelkit.storage"); }

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string format_g(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw MoveError(what + " " + path.string() + ": " + std::strerror(err), std::error_code(err, std::generic_category()));
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Components of a resolved path compared one by one; "inside" is at any depth.
bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return i != inner.end() && !i->empty();
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path r = fs::weakly_canonical(abs, ec);
  r = ec ? abs.lexically_normal() : r;
  // "/a/b/" and "/a/b" are the same folder.
  if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
  return r;
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The path made absolute and normal, without a trailing separator; links are not followed (a
// carried folder may be a link to elsewhere, and is still the storage folder's).
fs::path plain(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  fs::path r = (ec ? p : abs).lexically_normal();
  if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
  return r;
}

bool is_carried_name(const std::string& name) {
  if (name == DB_NAME || name == std::string(DB_NAME) + "-wal") return true;
  return std::find(STORED_DIRS.begin(), STORED_DIRS.end(), name) != STORED_DIRS.end() ||
         std::find(STORED_SIDE_DIRS.begin(), STORED_SIDE_DIRS.end(), name) != STORED_SIDE_DIRS.end();
}

bool link_text(const fs::path& p, std::string& out) {
  std::error_code ec;
  fs::path t = fs::read_symlink(p, ec);
  if (ec) return false;
  out = t.string();
  return true;
}

// Whether the file `d` at the side that goes is a copy of `k` at the side that stays: the same
// size, or, with `partial`, a copy a killed move had begun: shorter, and without the time of its
// original (a copy is given it only once whole).
bool is_copy(const struct stat& d, const struct stat& k, bool partial) {
  if (!S_ISREG(d.st_mode) || !S_ISREG(k.st_mode)) return false;
  if (d.st_size == k.st_size) return true;
  return partial && d.st_size < k.st_size &&
         (d.st_mtim.tv_sec != k.st_mtim.tv_sec || d.st_mtim.tv_nsec != k.st_mtim.tv_nsec);
}

// A removal a stop may cut short: it asks before each entry it would remove, and once the stop
// answers true nothing more goes. Only a removal that a move's record names may be cut: the
// record then stays, and the next start goes on with what is left.
class Removal {
 public:
  explicit Removal(StopAsked stop = {}) : stop_(std::move(stop)) {}
  bool stopped() {
    if (!cut_ && stop_ && stop_()) cut_ = true;
    return cut_;
  }
  // A stop came before the removal ended.
  bool cut() const { return cut_; }

 private:
  StopAsked stop_;
  bool cut_ = false;
};

// Removes the entries of the folder `drop` that the folder `keep` holds copies of, then `drop`
// itself when nothing is left in it; true when `drop` is gone. Links are never followed on the
// side that goes; on the side that stays only the folder given may be one.
bool remove_copies_in(const fs::path& drop, const fs::path& keep, bool partial, Removal& removal) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(drop, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return false;
  bool all = true;
  for (const auto& entry : entries) {
    if (removal.stopped()) return false;
    const fs::path other = keep / entry.filename();
    struct stat d {}, k{};
    if (::lstat(entry.c_str(), &d) != 0) continue;
    const bool has_other = ::lstat(other.c_str(), &k) == 0;
    bool gone = false;
    if (S_ISDIR(d.st_mode)) {
      gone = has_other && S_ISDIR(k.st_mode) && remove_copies_in(entry, other, partial, removal);
    } else if (S_ISLNK(d.st_mode)) {
      std::string a, b;
      gone = has_other && S_ISLNK(k.st_mode) && link_text(entry, a) && link_text(other, b) && a == b &&
             ::unlink(entry.c_str()) == 0;
    } else if (S_ISREG(d.st_mode)) {
      gone = has_other && is_copy(d, k, partial) && ::unlink(entry.c_str()) == 0;
    }
    if (!gone) all = false;
  }
  return all && ::rmdir(drop.c_str()) == 0;
}

// Removes the carried folder or file `name` of `drop_root` as far as `keep_root` holds its copy
// (`partial`: a copy a killed move left unfinished counts); true when nothing of it is left. A
// carried item that is a link goes as the link (what it points to stays) once its copy is there.
bool remove_carried(const fs::path& drop_root, const fs::path& keep_root, const std::string& name, Removal& removal,
                    bool partial = false) {
  const fs::path drop = drop_root / name, keep = keep_root / name;
  struct stat d {}, k{};
  if (::lstat(drop.c_str(), &d) != 0) return errno == ENOENT;
  if (removal.stopped()) return false;
  if (S_ISLNK(d.st_mode)) return ::stat(keep.c_str(), &k) == 0 && ::unlink(drop.c_str()) == 0;
  if (::lstat(keep.c_str(), &k) != 0) return false;
  if (S_ISDIR(d.st_mode)) return S_ISDIR(k.st_mode) && remove_copies_in(drop, keep, partial, removal);
  return is_copy(d, k, partial) && ::unlink(drop.c_str()) == 0;
}

// A regular file's size and modification time (what tells an index copied from one used since),
// null for anything else.
util::json file_stamp(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return util::json{{"size", static_cast<std::int64_t>(st.st_size)},
                    {"mtime_ns", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec}};
}

bool stamp_is(const fs::path& p, const util::json& want) {
  std::error_code ec;
  if (want.is_null()) return !fs::exists(fs::symlink_status(p, ec));
  return want.is_object() && file_stamp(p) == want;
}

std::mutex sync_mutex;
std::function<void(const fs::path&)> sync_override;

// The same flush on this thread, for a system without the sync program.
void flush_here(const std::vector<fs::path>& paths, bool whole_file_system) {
  for (const auto& p : paths) {
    FileHandle fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) fail("Can't open", p, errno);
    if ((whole_file_system ? ::syncfs(fd.get()) : ::fsync(fd.get())) != 0) fail("Can't write", p, errno);
  }
}

// Flushes `paths` to their disk, or with `whole_file_system` everything of the file system each
// lies on, in a program of its own: coreutils' sync ("sync FILE..." flushes each file, "sync -f"
// their file systems). A flush behind a slow or stalled drive sleeps in the kernel where no
// signal reaches it; made on a thread of the agent, it kept the whole process, and the data
// folder's lock with it, alive for as long after a stop. A program sleeping there holds nothing
// of the agent's, and the thread waiting for it ends with the process.
void flush_by_program(const std::vector<fs::path>& paths, bool whole_file_system) {
  std::vector<std::string> argv = {"sync"};
  if (whole_file_system) argv.emplace_back("-f");
  argv.emplace_back("--");
  for (const auto& p : paths) argv.push_back(p.string());
  util::ProcessResult r;
  try {
    r = util::run_process(argv, {.capture_stdout = false});
  } catch (const util::ProgramNotFound&) {
    return flush_here(paths, whole_file_system);
  } catch (const std::system_error&) {
    // No process to be had (a machine out of them): the flush is made on this thread, which a
    // stop still walks away from.
    return flush_here(paths, whole_file_system);
  }
  if (r.exit_code == 0) return;
  std::string why = r.err;
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  if (auto nl = why.rfind('\n'); nl != std::string::npos) why = why.substr(nl + 1);
  if (why.empty()) why = r.signal ? "the flush was ended" : "the flush failed";
  throw MoveError("Can't write " + paths.front().string() + ": " + why);
}

// The flush of a target, walked away from inside a WalkAwayScope when its signal comes (the
// program then goes on alone, and what it flushed is the move record's to settle). With
// `whole_file_system`, MoveSyncOverride may stand in for it.
void flush_apart(std::vector<fs::path> paths, bool whole_file_system) {
  std::function<void(const fs::path&)> replaced;
  if (whole_file_system) {
    std::lock_guard g(sync_mutex);
    replaced = sync_override;
  }
  util::walk_away_from<bool>([paths = std::move(paths), whole_file_system, replaced] {
    if (replaced)
      replaced(paths.front());
    else
      flush_by_program(paths, whole_file_system);
    return true;
  });
}

void write_all(int fd, const char* data, size_t n, const fs::path& dst) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("Can't write", dst, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// A small file written whole under a temporary name and renamed over, not flushed here: the
// caller flushes it apart.
void put_file(const fs::path& file, const std::string& text) {
  const fs::path tmp = util::unique_temporary_for(file);
  FileHandle out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) fail("Can't write", tmp, errno);
  try {
    write_all(out.get(), text.data(), text.size(), tmp);
  } catch (const MoveError&) {
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(out.release()) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    fail("Can't write", file, e);
  }
}

// The storage folders moves of this process are carrying or have carried away, with how far
// each is. Read by any thread, as often as every commit of the index, hence the flag that
// spares the lock while no move has begun.
struct Departures {
  std::mutex mutex;
  std::vector<std::pair<fs::path, MoveStage>> roots;
  std::atomic<bool> any{false};
};

Departures& departures() {
  static Departures d;
  return d;
}

void set_stage(const fs::path& root, MoveStage stage) {
  const fs::path r = plain(root);
  Departures& d = departures();
  std::lock_guard g(d.mutex);
  std::erase_if(d.roots, [&](const auto& e) { return e.first == r; });
  if (stage != MoveStage::none) d.roots.emplace_back(r, stage);
  d.any = !d.roots.empty();
}

bool all_zero(const char* data, size_t n) {
  if (n == 0) return true;
  return data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0;
}

class DataMove {
 public:
  DataMove(fs::path current, fs::path target, MoveProgress progress, IndexCopy copy_index, MoveCommit commit)
      : current_(std::move(current)), target_(std::move(target)), progress_(std::move(progress)),
        copy_index_(std::move(copy_index)), commit_(std::move(commit)) {
    items_ = stored_items(current_);
    for (const auto& item : items_) total_ += static_cast<std::int64_t>(path_size(item));
  }

  std::vector<std::string> run() {
    if (!commit_.record.empty()) id_ = util::uuid4();
    // The data arriving at the target is the live data from now on, whatever left it before.
    set_stage(target_, MoveStage::none);
    // Before anything is made at the target: a process ended from here on leaves the record,
    // and the next start knows what at the target is this move's.
    write_record();
    set_stage(current_, MoveStage::copying);
    try {
      write_mark(false);
      copy_all();
      write_mark(true);
      sync_target();
      if (commit_.commit) commit_.commit();
    } catch (...) {
      Removal undo = removal();
      undo_copy(undo);
      set_stage(current_, MoveStage::none);
      // Under a stop the undo is the record's, down to the mark: the next start takes away the
      // rest, and nothing here waits on a target that may be what held the move.
      if (undo.stopped()) {
        move_log()->warn("the move to {} was stopped; the partial copy left there is removed at the next start",
                         target_.string());
      } else {
        remove_mark();
        remove_record();
      }
      throw;
    }
    // The target is the data in use from here on, whatever happens to this process.
    set_stage(current_, MoveStage::moved);
    Removal removal_at_old_place = removal();
    std::vector<std::string> leftovers = remove_originals(removal_at_old_place);
    if (removal_at_old_place.cut()) {
      move_log()->warn("the removal of the data left in {} was stopped; the next start goes on with it",
                       current_.string());
    } else {
      remove_record();
      remove_mark();
    }
    try {
      report(total_, total_);
    } catch (...) {
      // Too late to stop anything: the move is done.
    }
    return leftovers;
  }

 private:
  void report(std::int64_t done, std::int64_t total) {
    if (progress_) progress_(done, total);
  }

  // The carried items the target does not hold yet: what the move will make there.
  void write_record() {
    if (commit_.record.empty()) return;
    util::json made = util::json::array();
    for (const auto& item : items_)
      if (!exists_no_follow(target_ / item.filename())) made.push_back(item.filename().string());
    util::json record = {{"id", id_}, {"from", current_.string()}, {"to", target_.string()}, {"made", made}};
    try {
      util::write_json_file(commit_.record, record);
      util::sync_folder(commit_.record.parent_path());
    } catch (const fs::filesystem_error& e) {
      throw MoveError("Can't write " + commit_.record.string() + ": " + e.code().message(), e.code());
    }
  }

  void remove_record() noexcept {
    if (commit_.record.empty()) return;
    util::remove_quietly(commit_.record);
    try {
      util::sync_folder(commit_.record.parent_path());
    } catch (const std::exception&) {
      // The record names what it names; a start that still finds it checks it against the disk.
    }
  }

  // A removal of this move's that a stop may cut short: only with a record, which leaves the
  // rest to the next start.
  Removal removal() const { return Removal(commit_.record.empty() ? StopAsked{} : commit_.stopped); }

  // The move's id in the folder it fills, before anything else is made there, and once the copy
  // is whole the index's stamps at both places; flushed with the copy.
  void write_mark(bool copied) {
    if (commit_.record.empty()) return;
    util::json mark = {{"id", id_}, {"from", current_.string()}, {"state", copied ? "copied" : "copying"}};
    if (copied)
      mark["index"] = {{"from", file_stamp(current_ / DB_NAME)},
                       {"from_wal", file_stamp(current_ / (std::string(DB_NAME) + "-wal"))},
                       {"to", file_stamp(target_ / DB_NAME)}};
    try {
      fs::create_directories(target_);
    } catch (const fs::filesystem_error& e) {
      throw MoveError("Can't write " + (target_ / MOVE_MARK).string() + ": " + e.code().message(), e.code());
    }
    put_file(target_ / MOVE_MARK, mark.dump());
    if (!copied) flush_apart({target_ / MOVE_MARK, target_}, false);
  }

  void remove_mark() noexcept {
    if (!commit_.record.empty()) util::remove_quietly(target_ / MOVE_MARK);
  }

  // The copy reaches the disk before anything points at it: one flush of the target's file
  // system, not one per file. It may take many seconds behind a slow drive; a stop of the agent
  // walks away from it and the move ends as stopped.
  void sync_target() { flush_apart({target_}, true); }

  static bool is_index_item(const fs::path& item) {
    const std::string name = item.filename().string();
    return name == DB_NAME || name == std::string(DB_NAME) + "-wal";
  }

  void copy_all() {
    const bool by_copier =
        copy_index_ && std::any_of(items_.begin(), items_.end(), [](const fs::path& i) { return i.filename() == DB_NAME; });
    // index.db is claimed first: a process ended part-way leaves it, and check_move then
    // refuses this target as it refuses any holding an index.
    const fs::path index_dst = target_ / DB_NAME;
    if (by_copier) claim(index_dst);
    std::int64_t index_bytes = 0;
    for (const auto& item : items_) {
      if (by_copier && is_index_item(item)) {
        index_bytes += static_cast<std::int64_t>(path_size(item));
        continue;
      }
      fs::path dst = target_ / item.filename();
      std::error_code ec;
      if (fs::is_regular_file(item, ec))
        copy_file(item, dst);
      else
        copy_tree(item, dst);
    }
    if (!by_copier) return;
    // Whatever SQLite makes beside the copy goes with an undo too.
    for (const char* tail : {"-journal", "-wal", "-shm"}) note_new(index_dst.string() + tail);
    const std::int64_t before = done_;
    copy_index_(index_dst, [&](double part) {
      report(before + static_cast<std::int64_t>(std::clamp(part, 0.0, 1.0) * static_cast<double>(index_bytes)), total_);
    });
    done_ = before + index_bytes;
    report(done_, total_);
  }

  // An empty file at `dst`, made by this move.
  void claim(const fs::path& dst) {
    make_dirs(dst.parent_path());
    note_new(dst);
    FileHandle out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0) fail("Can't write", dst, errno);
    if (::close(out.release()) != 0) fail("Can't write", dst, errno);
  }

  // create_directories that remembers which folders below the target it made; the target
  // folder itself stays after an undo.
  void make_dirs(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !exists_no_follow(p); p = p.parent_path()) {
      missing.push_back(p);
      if (p.parent_path() == p) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (is_inside(*it, target_)) made_.push_back(*it);
      std::error_code ec;
      fs::create_directory(*it, ec);
      if (ec) fail("Can't create the folder", *it, ec.value());
    }
  }

  void note_new(const fs::path& dst) {
    if (!exists_no_follow(dst)) made_.push_back(dst);
  }

  void copy_file(const fs::path& src, const fs::path& dst) {
    make_dirs(dst.parent_path());
    // O_NONBLOCK: a FIFO among the files must not hang the move; it copies as empty.
    FileHandle in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) fail("Can't read", src, errno);
    struct stat src_stat {};
    if (::fstat(in.get(), &src_stat) != 0) fail("Can't read", src, errno);
    note_new(dst);
    FileHandle out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0) fail("Can't write", dst, errno);
    if (!buffer_) buffer_ = std::make_unique<char[]>(COPY_CHUNK);
    off_t written = 0;
    bool hole_at_end = false;
    for (;;) {
      ssize_t n = ::read(in.get(), buffer_.get(), COPY_CHUNK);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("Can't read", src, errno);
      }
      if (n == 0) break;
      // Blocks of zeros become holes, so a sparse file stays sparse at the target; the bytes
      // read back are the same.
      if (all_zero(buffer_.get(), static_cast<size_t>(n))) {
        if (::lseek(out.get(), n, SEEK_CUR) < 0) fail("Can't write", dst, errno);
        hole_at_end = true;
      } else {
        write_all(out.get(), buffer_.get(), static_cast<size_t>(n), dst);
        hole_at_end = false;
      }
      written += n;
      done_ += n;
      report(done_, total_);
    }
    if (hole_at_end && ::ftruncate(out.get(), written) != 0) fail("Can't write", dst, errno);
    if (::close(out.release()) != 0) fail("Can't write", dst, errno);
    ::close(in.release());
    const struct timespec times[2] = {src_stat.st_atim, src_stat.st_mtim};
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0)
      fail("Can't set the times of", dst, errno);
    if (::chmod(dst.c_str(), src_stat.st_mode & 07777) != 0)
      fail("Can't set the permissions of", dst, errno);
    struct stat a {
    }, b{};
    if (::stat(dst.c_str(), &a) != 0) fail("Can't read", dst, errno);
    if (::stat(src.c_str(), &b) != 0) fail("Can't read", src, errno);
    if (a.st_size != b.st_size) throw MoveError(dst.string() + " wasn't copied completely");
  }

  void copy_tree(const fs::path& src, const fs::path& dst) {
    make_dirs(dst);
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    if (ec) fail("Can't list", src, ec.value());
    for (const auto& entry : entries) {
      fs::path to = dst / entry.filename();
      if (is_link(entry)) {
        link(entry, to);
      } else if (fs::is_directory(fs::symlink_status(entry, ec))) {
        copy_tree(entry, to);
      } else {
        copy_file(entry, to);
      }
    }
  }

  // A link is re-created with the target text it stores; what it points to stays where it is.
  void link(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    fs::path stored = fs::read_symlink(src, ec);
    if (ec) fail("Can't read the link", src, ec.value());
    std::string text = stored.string();
    if (text.rfind("\\\\?\\", 0) == 0) text = text.substr(4);
    note_new(dst);
    if (::symlink(text.c_str(), dst.c_str()) != 0) fail("Can't create the link", dst, errno);
  }

  // Newest first, each made path as long as no stop cuts the undo short.
  void undo_copy(Removal& undo) noexcept {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (undo.stopped()) return;
      std::error_code ec;
      // A folder goes only when empty: what came into it meanwhile is not the move's.
      fs::remove(*it, ec);
    }
  }

  std::vector<std::string> remove_originals(Removal& removal) {
    std::vector<std::string> leftovers;
    for (const auto& item : items_) {
      bool gone = false;
      if (is_index_item(item)) {
        std::error_code ec;
        if (!removal.stopped()) fs::remove(item, ec);
        gone = !exists_no_follow(item);
      } else {
        gone = remove_carried(current_, target_, item.filename().string(), removal);
      }
      if (!gone) leftovers.push_back(item.string());
    }
    fs::path shm = current_ / (std::string(DB_NAME) + "-shm");
    if (removal.stopped()) {
      if (exists_no_follow(shm)) leftovers.push_back(shm.string());
      return leftovers;
    }
    std::error_code ec;
    fs::remove(shm, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) leftovers.push_back(shm.string());
    return leftovers;
  }

  fs::path current_;
  fs::path target_;
  MoveProgress progress_;
  IndexCopy copy_index_;
  MoveCommit commit_;
  std::vector<fs::path> items_;
  std::int64_t total_ = 0;
  std::int64_t done_ = 0;
  std::vector<fs::path> made_;
  std::unique_ptr<char[]> buffer_;
  std::string id_;
};

}  // namespace

fs::path storage_target(const fs::path& chosen) {
  std::string text = chosen.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::string last = fs::path(text).filename().string();
  if (ascii_lower(last) == ascii_lower(branding::APP_FOLDER)) return chosen;
  return chosen / branding::APP_FOLDER;
}

std::vector<fs::path> stored_items(const fs::path& root) {
  std::vector<fs::path> names = {DB_NAME, std::string(DB_NAME) + "-wal"};
  for (const char* d : STORED_DIRS) names.emplace_back(d);
  for (const char* d : STORED_SIDE_DIRS) names.emplace_back(d);
  std::vector<fs::path> items;
  for (const auto& name : names) {
    std::error_code ec;
    if (fs::exists(root / name, ec)) items.push_back(root / name);
  }
  return items;
}

std::int64_t stored_size(const fs::path& root) {
  std::int64_t total = 0;
  for (const auto& item : stored_items(root)) total += static_cast<std::int64_t>(path_size(item));
  return total;
}

std::optional<std::string> refused_folder(const fs::path& folder, const std::vector<fs::path>& own) {
  const std::string app = branding::APP_NAME;
  if (!folder.is_absolute()) return std::string("Choose a full folder path.");
  fs::path r = resolved(folder);
  if (r == r.root_path()) return std::string("The whole disk can't be used: choose a folder.");
  for (const char* system : {"/proc", "/sys", "/dev"}) {
    if (r == fs::path(system) || is_inside(r, system))
      return std::string(system) + " is a system folder, not a media folder: choose another folder.";
  }
  for (const auto& o : own) {
    fs::path ro = resolved(o);
    if (r == ro || is_inside(r, ro)) return "That folder holds " + app + "'s own data: choose another folder.";
  }
  return std::nullopt;
}

std::optional<std::string> refused_beside_libraries(const fs::path& target, const std::vector<fs::path>& libraries) {
  fs::path rt = resolved(target);
  for (const auto& library : libraries) {
    if (!library.is_absolute()) continue;  // the picked-files library has no folder
    fs::path rl = resolved(library);
    if (rt == rl || is_inside(rt, rl))
      return "That folder is in the library " + library.string() + ": choose a folder outside your libraries.";
    if (is_inside(rl, rt))
      return "That folder holds the library " + library.string() + ": choose a folder outside your libraries.";
  }
  return std::nullopt;
}

std::optional<std::string> check_move(const fs::path& current, const fs::path& target,
                                      double reserve_gb, std::error_code* write_failure) {
  const std::string app = branding::APP_NAME;
  if (!target.is_absolute()) return "Choose a full folder path.";
  fs::path rc = resolved(current);
  fs::path rt = resolved(target);
  if (rc == rt) return app + "'s data is already there.";
  if (is_inside(rt, rc) || is_inside(rc, rt))
    return std::string("Choose a folder outside the current data folder.");
  std::error_code ec;
  if (fs::exists(target / DB_NAME, ec))
    return target.string() + " already has a " + app + " index. Choose another folder.";

  // The folders the write test makes, the deepest first: a refusal takes them away again, so a
  // move refused for its space leaves no empty folder in the one chosen.
  std::vector<fs::path> created;
  for (fs::path p = target; !p.empty() && !exists_no_follow(p); p = p.parent_path()) {
    created.push_back(p);
    if (p.parent_path() == p) break;
  }
  auto refuse = [&](std::string text) -> std::optional<std::string> {
    for (const auto& p : created) {
      std::error_code e;
      fs::remove(p, e);
    }
    return text;
  };
  auto cannot_write = [&](const std::error_code& e) {
    if (write_failure) *write_failure = e;
    return refuse("Can't write to " + target.string() + ": " + e.message() + ".");
  };
  fs::create_directories(target, ec);
  if (ec) return cannot_write(ec);
  fs::path probe = target / ".rk-write-test";
  {
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return cannot_write(std::error_code(errno, std::generic_category()));
    bool ok = ::write(fd, "ok", 2) == 2;
    int err = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) return cannot_write(std::error_code(err ? err : EIO, std::generic_category()));
  }
  fs::remove(probe, ec);
  if (ec) return cannot_write(ec);

  std::int64_t needed = stored_size(current);
  std::int64_t free = free_bytes(target);
  auto reserve = static_cast<std::int64_t>(reserve_gb * static_cast<double>(GB));
  if (free - needed < reserve)
    return refuse("Not enough space on " + drive_of(target) + ": the data needs " +
                  human(static_cast<double>(needed)) + " and " + format_g(reserve_gb) +
                  " GB must stay free, but only " + human(static_cast<double>(free)) + " is available.");
  return std::nullopt;
}

MoveSyncOverride::MoveSyncOverride(std::function<void(const fs::path&)> sync) {
  std::lock_guard g(sync_mutex);
  previous_ = std::move(sync_override);
  sync_override = std::move(sync);
}

MoveSyncOverride::~MoveSyncOverride() {
  std::lock_guard g(sync_mutex);
  sync_override = std::move(previous_);
}

std::vector<std::string> move_data(const fs::path& current, const fs::path& target,
                                   const MoveProgress& progress, const IndexCopy& copy_index,
                                   const MoveCommit& commit) {
  return DataMove(current, target, progress, copy_index, commit).run();
}

namespace {

// The names a record may list as made at the target: only what a move carries, and the files
// SQLite keeps beside a copied index. Nothing else at either folder is ever removed.
bool is_record_name(const std::string& name) {
  if (is_carried_name(name)) return true;
  return name == std::string(DB_NAME) + "-shm" || name == std::string(DB_NAME) + "-journal";
}

const std::array<std::string, 3> INDEX_SIDE_FILES = {std::string(DB_NAME) + "-wal", std::string(DB_NAME) + "-shm",
                                                     std::string(DB_NAME) + "-journal"};

// A record or a mark is a few hundred bytes; what is larger is no move's.
constexpr std::uint64_t MOVE_FILE_MAX_BYTES = 1u << 20;

// A small JSON object read as a file of its own: not through a link, never from a FIFO.
std::optional<util::json> read_own_json(const fs::path& file) {
  std::optional<std::string> text = datadir::read_regular(file, MOVE_FILE_MAX_BYTES);
  if (!text) return std::nullopt;
  try {
    util::json v = util::json::parse(*text);
    if (v.is_object()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

struct MoveRecord {
  fs::path from, to;
  std::vector<std::string> made;
  // None in a record of an older version, which marked nothing at the target.
  std::optional<std::string> id;
};

std::optional<MoveRecord> read_move_record(const fs::path& file) {
  std::optional<util::json> value = read_own_json(file);
  if (!value) return std::nullopt;
  const util::json& v = *value;
  auto text = [&](const char* key) -> std::optional<fs::path> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    fs::path p = it->get<std::string>();
    if (!p.is_absolute()) return std::nullopt;
    return p;
  };
  MoveRecord r;
  std::optional<fs::path> from = text("from"), to = text("to");
  if (!from || !to) return std::nullopt;
  r.from = *from;
  r.to = *to;
  auto made = v.find("made");
  if (made == v.end() || !made->is_array()) return std::nullopt;
  for (const auto& name : *made) {
    if (!name.is_string() || !is_record_name(name.get<std::string>())) return std::nullopt;
    r.made.push_back(name.get<std::string>());
  }
  if (auto id = v.find("id"); id != v.end()) {
    if (!id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
    r.id = id->get<std::string>();
  }
  // Two folders that are one, or one inside the other, were never a move's.
  fs::path rf = resolved(r.from), rt = resolved(r.to);
  if (rf == rt || is_inside(rf, rt) || is_inside(rt, rf) || rf == rf.root_path() || rt == rt.root_path())
    return std::nullopt;
  return r;
}

// The target's mark of the move the record names, when it is there and is that move's: what
// shows that the carried items at the target are this move's copy. None for a record of an
// older version.
std::optional<util::json> mark_of(const MoveRecord& record) {
  if (!record.id) return std::nullopt;
  std::optional<util::json> mark = read_own_json(record.to / MOVE_MARK);
  if (!mark) return std::nullopt;
  const util::json& m = *mark;
  auto is_text = [&](const char* key, const std::string& want) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  if (!is_text("id", *record.id) || !is_text("from", record.from.string())) return std::nullopt;
  if (!is_text("state", "copying") && !is_text("state", "copied")) return std::nullopt;
  return mark;
}

bool mark_copied(const util::json& mark) { return mark.value("state", "") == "copied"; }

util::json index_stamp(const util::json& mark, const char* key) {
  auto index = mark.find("index");
  if (index == mark.end() || !index->is_object() || !index->contains(key)) return util::json::object();  // matches no file
  return (*index)[key];
}

bool remove_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) return true;
  if (fs::is_directory(fs::symlink_status(p, ec))) return false;  // no move makes a folder there
  return fs::remove(p, ec) && !ec;
}

bool is_regular_index(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / DB_NAME).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The carried items still in `root`, as text.
std::vector<std::string> carried_left(const fs::path& root, const std::vector<std::string>& names) {
  std::vector<std::string> left;
  for (const auto& name : names)
    if (exists_no_follow(root / name)) left.push_back((root / name).string());
  return left;
}

std::vector<std::string> carried_names() {
  std::vector<std::string> names = {DB_NAME, std::string(DB_NAME) + "-wal"};
  for (const char* d : STORED_DIRS) names.emplace_back(d);
  for (const char* d : STORED_SIDE_DIRS) names.emplace_back(d);
  return names;
}

// The move had made the target the folder in use: at the old place go the copies the target
// holds, the index only when it is the one the mark says was copied. False when the mark does
// not show the target to be this move's finished copy: then nothing is removed.
bool finish_at_old_place(const MoveRecord& record, const util::json& mark, Removal& removal) {
  if (!mark_copied(mark)) return false;
  const fs::path db = record.from / DB_NAME, wal = record.from / (std::string(DB_NAME) + "-wal");
  auto gone_or = [&](const fs::path& p, const char* key) { return !exists_no_follow(p) || stamp_is(p, index_stamp(mark, key)); };
  // The index and its log go together or stay together.
  if (!removal.stopped() && gone_or(db, "from") && gone_or(wal, "from_wal")) {
    remove_file(db);
    remove_file(wal);
    if (!exists_no_follow(db)) remove_file(record.from / (std::string(DB_NAME) + "-shm"));
  }
  for (const auto& name : carried_names())
    if (name != DB_NAME && name != std::string(DB_NAME) + "-wal") remove_carried(record.from, record.to, name, removal);
  return true;
}

// The old folder is still in use: at the target go the items this move made there, as far as
// they are copies of the old folder's (the claimed index while the copy was under way, or the
// copied one unchanged since). False when the mark is not this move's: then nothing is removed.
bool undo_at_target(const MoveRecord& record, const std::optional<util::json>& mark, Removal& removal) {
  if (!mark) return false;
  const bool made_index = std::find(record.made.begin(), record.made.end(), DB_NAME) != record.made.end();
  const fs::path db = record.to / DB_NAME;
  const bool index_is_copy = made_index && (!mark_copied(*mark) || stamp_is(db, index_stamp(*mark, "to")));
  // Only a copy under way leaves a file half-written.
  const bool partial = !mark_copied(*mark);
  if (!removal.stopped() && index_is_copy && remove_file(db))
    for (const auto& side : INDEX_SIDE_FILES) remove_file(record.to / side);
  for (const auto& name : record.made) {
    if (name == DB_NAME || std::find(INDEX_SIDE_FILES.begin(), INDEX_SIDE_FILES.end(), name) != INDEX_SIDE_FILES.end())
      continue;
    remove_carried(record.to, record.from, name, removal, partial);
  }
  // A log the move copied as a file goes like any copy.
  if (!exists_no_follow(db)) remove_carried(record.to, record.from, std::string(DB_NAME) + "-wal", removal, partial);
  return true;
}

}  // namespace

std::optional<UnfinishedMove> finish_unfinished_move(const fs::path& data_dir, const fs::path& in_use,
                                                     const StopAsked& stop) {
  const fs::path file = data_dir / MOVE_RECORD;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  auto drop_record = [&] {
    util::remove_quietly(file);
    try {
      util::sync_folder(data_dir);
    } catch (const std::exception&) {
    }
  };
  std::optional<MoveRecord> record = read_move_record(file);
  if (!record) {
    move_log()->warn("{} is not a record of a data move; ignored and removed", file.string());
    drop_record();
    return std::nullopt;
  }
  // preferences.json says which folder the move made the one in use: it is saved only once the
  // copy is complete and on the disk.
  // A saved folder the agent refuses to use leaves the data folder in use.
  std::optional<fs::path> saved_dir = saved_storage_dir(data_dir / "preferences.json");
  if (saved_dir && refused_folder(*saved_dir)) saved_dir.reset();
  const fs::path saved = saved_dir.value_or(data_dir);
  const fs::path r_saved = resolved(saved), r_in_use = resolved(in_use);
  UnfinishedMove out{record->from, record->to, false, {}, std::nullopt};
  const std::vector<std::string> names = carried_names();
  Removal removal(stop);
  if (r_saved == resolved(record->to)) {
    // The move had made the target the data in use: what is left at the old place goes, as
    // the move would have removed it. Not while the copy is not there to be used (a drive not
    // connected): the record waits for a start that finds it.
    if (!is_regular_index(record->to)) {
      move_log()->warn("the data moved to {}, which has no index now; the data left in {} stays until it has",
                       record->to.string(), record->from.string());
      return std::nullopt;
    }
    out.completed = true;
    if (resolved(record->from) == r_in_use) {
      move_log()->warn("the data moved to {}, but the storage folder set in the environment is still {}; nothing is removed there",
                       record->to.string(), record->from.string());
    } else {
      std::optional<util::json> mark = mark_of(*record);
      if (!mark || !finish_at_old_place(*record, *mark, removal)) {
        move_log()->warn("{} does not show {} to be the finished copy of {}; the data in both stays", file.string(),
                         record->to.string(), record->from.string());
      }
      out.left = carried_left(record->from, names);
      if (!removal.cut() && exists_no_follow(record->from / DB_NAME)) out.other_copy = record->from;
      if (mark && !removal.cut()) util::remove_quietly(record->to / MOVE_MARK);
    }
    if (!removal.cut())
      move_log()->warn("finished the data move to {} that the last run left unfinished", record->to.string());
  } else if (r_saved == resolved(record->from)) {
    // The old folder is still the one in use: the partial copy goes, and only what the move made.
    if (resolved(record->to) == r_in_use) {
      move_log()->warn("the data move to {} did not finish, but it is the storage folder in use; nothing is removed there",
                       record->to.string());
    } else if (folder_absent(record->to)) {
      // A drive not connected: its partial copy would refuse a later move there. The record
      // waits for a start, or a move, that finds the drive.
      move_log()->warn("the data move to {} did not finish, and that folder is not there now; its partial copy is removed once it is",
                       record->to.string());
      return std::nullopt;
    } else {
      std::optional<util::json> mark = mark_of(*record);
      if (!undo_at_target(*record, mark, removal))
        move_log()->warn("{} does not show what in {} its move made; everything there stays", file.string(),
                         record->to.string());
      out.left = carried_left(record->to, record->made);
      if (!removal.cut() && exists_no_follow(record->to / DB_NAME)) out.other_copy = record->to;
      if (mark && !removal.cut()) util::remove_quietly(record->to / MOVE_MARK);
    }
    move_log()->warn("the data move to {} did not finish; the data stays in {}", record->to.string(),
                     record->from.string());
  } else {
    // The preferences name a third folder: the record is not this data's any more.
    move_log()->warn("{} names a move from {} to {}, but the storage folder is {}; ignored and removed", file.string(),
                     record->from.string(), record->to.string(), saved.string());
    drop_record();
    return std::nullopt;
  }
  if (removal.cut()) {
    // The record stays for the start after this one, which goes on where this one stopped.
    out.cut_short = true;
    move_log()->warn("stopped while ending the data move to {}; the next start goes on with it", record->to.string());
    return out;
  }
  if (out.other_copy)
    move_log()->warn("the data in use is in {}; another copy of it stays in {}", saved.string(), out.other_copy->string());
  drop_record();
  return out;
}

MoveStage move_stage(const fs::path& path) {
  Departures& d = departures();
  if (!d.any.load()) return MoveStage::none;
  const fs::path p = plain(path);
  std::lock_guard g(d.mutex);
  for (const auto& [root, stage] : d.roots) {
    if (!is_inside(p, root)) continue;
    if (is_carried_name(p.lexically_relative(root).begin()->string())) return stage;
  }
  return MoveStage::none;
}

}  // namespace reelkit
