/*
 * Measures free space and disk use for the storage settings and turns a shortage into an error the
 * user can read. Questions about a volume first go through existing_ancestor, so they can be asked
 * of a folder that has yet to be created; ensure_free builds on that with free_bytes and, on a
 * shortage, drive_of and human. Sizes come from one iterative walk, which usage_report reaches
 * through dir_size and path_size. The one piece of shared state is the replaceable free-bytes
 * probe, guarded by a mutex.
 */
#include "reelkit/settings/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

namespace reelkit {

namespace fs = std::filesystem;

namespace {

std::mutex probe_lock;
FreeBytesProbe current_probe;  // empty: ask the file system

std::int64_t system_free_bytes(const fs::path& existing) {
  struct statvfs st {};
  if (::statvfs(existing.c_str(), &st) != 0)
    throw fs::filesystem_error("cannot read the free space", existing,
                               std::error_code(errno, std::generic_category()));
  // f_bavail: what an unprivileged writer may still use, as the user's file manager shows.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::string format(const char* pattern, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}

enum class Kind { folder, file, other };

// Entry kind and size without following links; false on any error.
bool entry_info(int dir_fd, const char* name, Kind& kind, std::uintmax_t& size) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Sockets, FIFOs and devices become `other`, which the walk neither enters nor counts.
  kind = S_ISDIR(st.st_mode) ? Kind::folder : S_ISREG(st.st_mode) ? Kind::file : Kind::other;
  size = static_cast<std::uintmax_t>(st.st_size);
  return true;
}

// The walk behind dir_size and for_each_file. Each folder is read whole, then its subfolders
// go on the stack (the last pushed is visited next). Links are recognised from the listing's
// type or a no-follow stat and never entered.
template <typename Visit>
void walk(const fs::path& start, Visit&& visit) {
  std::vector<std::string> stack{start.string()};
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    // opendir follows a link, so the start folder may itself be one; links found below it are
    // skipped before they reach the stack.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    entries.clear();
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before the loop.
    errno = 0;
    bool failed = false;
    while (dirent* e = ::readdir(dir)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      entries.push_back({n, e->d_type});
    }
    if (errno != 0) failed = true;
    // A listing that broke off part-way is dropped whole: none of its files are visited and none
    // of its subfolders are pushed.
    if (failed) {
      ::closedir(dir);
      continue;
    }
    // This descriptor belongs to `dir` and closedir ends it, so the folder stays open until its
    // last entry has been examined.
    int fd = ::dirfd(dir);
    for (const Entry& e : entries) {
      if (e.type == DT_LNK) continue;
      std::string child = folder;
      if (child.empty() || child.back() != '/') child += '/';
      child += e.name;
      if (e.type == DT_DIR) {
        stack.push_back(std::move(child));
        continue;
      }
      // Some file systems report no type in the listing; those entries go on to the stat below,
      // which may still find a folder to push.
      if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;
      Kind kind;
      std::uintmax_t size;
      if (!entry_info(fd, e.name.c_str(), kind, size)) continue;
      if (kind == Kind::folder)
        stack.push_back(std::move(child));
      else if (kind == Kind::file)
        visit(child, size);
    }
    ::closedir(dir);
  }
}

}  // namespace

FreeBytesOverride::FreeBytesOverride(FreeBytesProbe probe) {
  std::lock_guard<std::mutex> guard(probe_lock);
  previous_ = std::move(current_probe);
  current_probe = std::move(probe);
}

FreeBytesOverride::~FreeBytesOverride() {
  // The saved probe goes back whatever is current, so nested overrides must end in the reverse
  // order of their creation.
  std::lock_guard<std::mutex> guard(probe_lock);
  current_probe = std::move(previous_);
}

fs::path existing_ancestor(const fs::path& path) {
  fs::path p = path;
  std::error_code ec;
  // An error also reads as "does not exist", so a path that cannot be examined yields an ancestor
  // that can. With only /a present, /a/b/c goes to /a/b and then to /a.
  while (!fs::exists(p, ec)) {
    fs::path parent = p.parent_path();
    // A relative path runs out into the working folder, as "a" has the parent ".".
    if (parent.empty()) parent = ".";
    // The root is its own parent, and "." comes back as "." after the step above; without this
    // check either would loop forever.
    if (parent == p) break;
    p = parent;
  }
  return p;
}

std::int64_t free_bytes(const fs::path& path) {
  fs::path existing = existing_ancestor(path);
  FreeBytesProbe probe;
  {
    // The probe is copied under the lock but called outside it, so a slow probe blocks nobody and
    // one that calls free_bytes itself does not deadlock.
    std::lock_guard<std::mutex> guard(probe_lock);
    probe = current_probe;
  }
  return probe ? probe(existing) : system_free_bytes(existing);
}

bool folder_absent(const fs::path& folder) {
  struct stat st {};
  // stat follows links: a link to a folder counts as present, while a dangling one gives ENOENT
  // and counts as absent.
  if (::stat(folder.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case EIO:
    case ESTALE:
      return true;
    default:
      throw fs::filesystem_error("cannot examine the storage folder", folder,
                                 std::error_code(errno, std::system_category()));
  }
}

// Here a drive is a mounted file system, named by its mount folder: the highest folder above
// the path that is still on the same device. The root folder alone would name the system disk
// for a folder on a plugged-in drive.
std::string drive_of(const fs::path& path) {
  fs::path existing = existing_ancestor(path);
  std::error_code ec;
  // Links are resolved first, so the climb below passes through the parents of the real location,
  // not those of the link.
  fs::path resolved = fs::weakly_canonical(fs::absolute(existing, ec), ec);
  if (ec) resolved = existing;
  if (resolved.root_directory().empty()) return path.string();
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return resolved.root_path().string();
  fs::path mount = resolved;
  while (mount.has_relative_path()) {
    fs::path parent = mount.parent_path();
    struct stat up {};
    // With /media/usb on one device and /media on another, /media/usb/data/x climbs to /media/usb
    // and stops there.
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    mount = parent;
  }
  return mount.string();
}

std::string human(double n) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  // 314572800 is divided to 307200, then to 300, and prints as "300.0 MB". Testing both signs
  // scales negative counts too, and the limit of 4 is the index of the last unit.
  while (unit < 4 && !(n < 1024 && n > -1024)) {
    n /= 1024;
    ++unit;
  }
  return format(unit < 2 ? "%.0f" : "%.1f", n) + " " + units[unit];
}

void ensure_free(const fs::path& path, std::int64_t needed_bytes, double reserve_gb,
                 const std::string& what) {
  std::int64_t free = free_bytes(path);
  auto reserve = static_cast<std::int64_t>(reserve_gb * static_cast<double>(GB));
  // Exactly the reserve left over still passes. The values are signed, so a need larger than the
  // free space gives a negative difference and fails.
  if (free - needed_bytes >= reserve) return;
  const std::string shortage = "Not enough disk space on " + drive_of(path) + " for " + what + ": needs " +
                               human(static_cast<double>(needed_bytes)) + " and keeps " + format("%g", reserve_gb) +
                               " GB free, but only " + human(static_cast<double>(free)) +
                               " is available. Free up space, then ";
  throw LowDiskSpace(shortage + "rescan to continue.", shortage + "try again.");
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec)) && !ec;
}

void for_each_file(const fs::path& folder,
                   const std::function<void(const fs::path&, std::uintmax_t)>& visit) {
  walk(folder, [&](const std::string& file, std::uintmax_t size) { visit(fs::path(file), size); });
}

std::uintmax_t dir_size(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return 0;
  std::uintmax_t total = 0;
  walk(folder, [&](const std::string&, std::uintmax_t size) { total += size; });
  return total;
}

std::uintmax_t path_size(const fs::path& p) {
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) {
    auto size = fs::file_size(p, ec);
    // The file can vanish between the two calls; file_size then reports an error and the size
    // counts as 0.
    return ec ? 0 : size;
  }
  return dir_size(p);
}

UsageReport usage_report(const fs::path& data_dir, const fs::path& db_path,
                         const fs::path& models_dir, const fs::path& cache_dir,
                         const fs::path& thumbs_dir, const std::optional<fs::path>& backups_dir) {
  UsageReport r;
  const std::string stem = db_path.filename().string();
  // A bare file name has an empty parent, which directory_iterator could not open.
  fs::path folder = db_path.parent_path().empty() ? fs::path(".") : db_path.parent_path();
  std::error_code ec;
  // An error ends the listing quietly, and the index figure keeps what was added up to then.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.compare(0, stem.size(), stem) == 0)
      r.index_bytes += static_cast<std::int64_t>(path_size(it->path()));
  }
  r.models_bytes = static_cast<std::int64_t>(dir_size(models_dir));
  r.thumbnails_bytes = static_cast<std::int64_t>(dir_size(thumbs_dir));
  r.cache_bytes = static_cast<std::int64_t>(dir_size(cache_dir));
  r.backups_bytes = backups_dir ? static_cast<std::int64_t>(dir_size(*backups_dir)) : 0;
  // Each folder is measured on its own, so the total is right only while none of them lies inside
  // another.
  r.total_bytes =
      r.index_bytes + r.models_bytes + r.thumbnails_bytes + r.cache_bytes + r.backups_bytes;
  // Unlike the sizes above, which count unreadable data as 0, this throws when the file system
  // cannot be queried.
  r.free_bytes = free_bytes(data_dir);
  r.drive = drive_of(data_dir);
  r.data_dir = data_dir.string();
  return r;
}

nlohmann::ordered_json to_json(const UsageReport& r) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the answer.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["index_bytes"] = r.index_bytes;
  o["models_bytes"] = r.models_bytes;
  o["thumbnails_bytes"] = r.thumbnails_bytes;
  o["cache_bytes"] = r.cache_bytes;
  o["backups_bytes"] = r.backups_bytes;
  o["total_bytes"] = r.total_bytes;
  o["free_bytes"] = r.free_bytes;
  o["drive"] = r.drive;
  o["data_dir"] = r.data_dir;
  return o;
}

}  // namespace reelkit
