// A move goes: made (items and total measured) -> copying -> either undone (the error then
// propagates) or the originals removed -> a last progress report of (total, total). The stage
// the rest of the process reads (move_stage) is `copying` from the start, `none` again after an
// undo, and `moved` from the end of the copy, before the first original is removed.
//
// Invariant of the undo: `made` lists, in creation order, every path at the target that did
// not exist before the move touched it. Undoing removes exactly those, newest first, so
// folders and files that were in the target before the move stay.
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

#include "reelkit/settings/settings.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/branding.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"

namespace reelkit {

namespace fs = std::filesystem;

namespace {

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
  return std::find(STORED_DIRS.begin(), STORED_DIRS.end(), name) != STORED_DIRS.end();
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
    // The data arriving at the target is the live data from now on, whatever left it before.
    set_stage(target_, MoveStage::none);
    // Before anything is made at the target: a process ended from here on leaves the record,
    // and the next start knows what at the target is this move's.
    write_record();
    set_stage(current_, MoveStage::copying);
    try {
      copy_all();
      sync_target();
      if (commit_.commit) commit_.commit();
    } catch (...) {
      undo_copy();
      set_stage(current_, MoveStage::none);
      remove_record();
      throw;
    }
    // The target is the data in use from here on, whatever happens to this process.
    set_stage(current_, MoveStage::moved);
    std::vector<std::string> leftovers = remove_originals();
    remove_record();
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
    util::json record = {{"from", current_.string()}, {"to", target_.string()}, {"made", made}};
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

  // The copy reaches the disk before anything points at it: one flush of the target's file
  // system, not one per file.
  void sync_target() {
    FileHandle dir(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) fail("Can't open", target_, errno);
    if (::syncfs(dir.get()) != 0) fail("Can't write", target_, errno);
  }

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

  static void write_all(int fd, const char* data, size_t n, const fs::path& dst) {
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

  void undo_copy() noexcept {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      std::error_code ec;
      auto st = fs::symlink_status(*it, ec);
      if (fs::is_directory(st))
        fs::remove_all(*it, ec);
      else
        fs::remove(*it, ec);
    }
  }

  std::vector<std::string> remove_originals() {
    std::vector<std::string> leftovers;
    for (const auto& item : items_) {
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(item, ec)))
        fs::remove_all(item, ec);
      else
        fs::remove(item, ec);
      if (ec) leftovers.push_back(item.string());
    }
    fs::path shm = current_ / (std::string(DB_NAME) + "-shm");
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

  auto cannot_write = [&](const std::error_code& e) {
    if (write_failure) *write_failure = e;
    return "Can't write to " + target.string() + ": " + e.message() + ".";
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
    return "Not enough space on " + drive_of(target) + ": the data needs " +
           human(static_cast<double>(needed)) + " and " + format_g(reserve_gb) +
           " GB must stay free, but only " + human(static_cast<double>(free)) + " is available.";
  return std::nullopt;
}

std::vector<std::string> move_data(const fs::path& current, const fs::path& target,
                                   const MoveProgress& progress, const IndexCopy& copy_index,
                                   const MoveCommit& commit) {
  return DataMove(current, target, progress, copy_index, commit).run();
}

namespace {

util::Logger move_log() { return util::get_logger("reelkit.storage"); }

// The names a record may list as made at the target: only what a move carries, and the files
// SQLite keeps beside a copied index. Nothing else at either folder is ever removed.
bool is_record_name(const std::string& name) {
  if (is_carried_name(name)) return true;
  return name == std::string(DB_NAME) + "-shm" || name == std::string(DB_NAME) + "-journal";
}

struct MoveRecord {
  fs::path from, to;
  std::vector<std::string> made;
};

std::optional<MoveRecord> read_move_record(const fs::path& file) {
  std::optional<util::json> value = util::read_json_file(file);
  if (!value || !value->is_object()) return std::nullopt;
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
  // Two folders that are one, or one inside the other, were never a move's.
  fs::path rf = resolved(r.from), rt = resolved(r.to);
  if (rf == rt || is_inside(rf, rt) || is_inside(rt, rf) || rf == rf.root_path() || rt == rt.root_path())
    return std::nullopt;
  return r;
}

// Removes `p` (a folder with everything under it; a link as the link); false when something
// of it is still there.
bool remove_item(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return true;
  if (fs::is_directory(st))
    fs::remove_all(p, ec);
  else
    fs::remove(p, ec);
  return !ec;
}

bool is_regular_index(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / DB_NAME).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

std::optional<UnfinishedMove> finish_unfinished_move(const fs::path& data_dir, const fs::path& in_use) {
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
  const fs::path saved = saved_storage_dir(data_dir / "preferences.json").value_or(data_dir);
  const fs::path r_saved = resolved(saved), r_in_use = resolved(in_use);
  UnfinishedMove out{record->from, record->to, false, {}};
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
      for (const auto& item : stored_items(record->from))
        if (!remove_item(item)) out.left.push_back(item.string());
      const fs::path shm = record->from / (std::string(DB_NAME) + "-shm");
      if (!remove_item(shm)) out.left.push_back(shm.string());
    }
    move_log()->warn("finished the data move to {} that the last run left unfinished", record->to.string());
  } else if (r_saved == resolved(record->from)) {
    // The old folder is still the one in use: the partial copy goes, and only what the move made.
    if (resolved(record->to) == r_in_use) {
      move_log()->warn("the data move to {} did not finish, but it is the storage folder in use; nothing is removed there",
                       record->to.string());
    } else {
      std::vector<std::string> names = record->made;
      if (std::find(names.begin(), names.end(), DB_NAME) != names.end())
        for (const char* tail : {"-wal", "-shm", "-journal"}) names.push_back(std::string(DB_NAME) + tail);
      for (const auto& name : names) {
        const fs::path p = record->to / name;
        if (!remove_item(p)) out.left.push_back(p.string());
      }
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
