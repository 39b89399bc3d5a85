#include "reelkit/util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "reelkit/datadir/own_file.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/log.h"
#include "reelkit/util/notices.h"

namespace reelkit::util {

namespace {

util::Logger logger() { return get_logger("reelkit.util.fs"); }

// A failed write as a sentence that names the file: it may end a start, and the user reads it.
[[noreturn]] void fail(const char* what, const fs::path& p, int e) {
  throw OwnFileError(std::string(what) + " " + p.string() + ": " + std::strerror(e), p,
                     std::error_code(e, std::generic_category()));
}

bool refusal(int e) { return datadir::refused_kind(e); }

// Writes all of `data` to `fd`, flushes it to the disk and closes it; on failure the
// temporary file goes and the error is thrown.
void fill_and_close(int fd, const fs::path& tmp, const std::string& data, unsigned mode) {
  // umask may have narrowed the mode; a secret file must still end exactly owner-only.
  fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      fail("cannot write", tmp, e);
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so a power cut leaves the old file or the new one.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    fail("cannot write", tmp, e);
  }
}

// The rename replaces a file, a link or a FIFO at `path` without opening it; only a folder
// stands in its way, and is set aside.
void replace_with(const fs::path& path, const fs::path& tmp) {
  if (::rename(tmp.c_str(), path.c_str()) == 0) return;
  int e = errno;
  if ((e == EISDIR || e == ENOTEMPTY || e == EEXIST) && set_aside_and_say(path)) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) return;
    e = errno;
  }
  ::unlink(tmp.c_str());
  if (e == EISDIR || e == ENOTEMPTY || e == EEXIST)
    throw OwnFileError("cannot write " + path.string() + ": a folder is in its place and it could not be moved aside",
                       path, std::error_code(e, std::generic_category()));
  fail("cannot replace", path, e);
}

// "<file>.<8 random characters>.tmp": beside the file (the rename stays on its file system),
// still ending in ".tmp" for whoever clears away what a killed writer left.
fs::path unique_temp_name(const fs::path& path) {
  fs::path tmp = path;
  tmp += "." + token_urlsafe(6) + ".tmp";
  return tmp;
}

// The name unique_temp_name gives: a name, a dot, 8 characters of URL-safe base64, ".tmp".
bool is_temp_name(const std::string& name) {
  constexpr size_t random = 8, tail = 4;  // ".tmp"
  if (name.size() < 1 + 1 + random + tail) return false;
  if (name.compare(name.size() - tail, tail, ".tmp") != 0) return false;
  const size_t dot = name.size() - tail - random - 1;
  if (name[dot] != '.') return false;
  for (size_t i = dot + 1; i < dot + 1 + random; ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  return true;
}

}  // namespace

fs::path unique_temporary_for(const fs::path& path) { return unique_temp_name(path); }

int remove_stale_temporaries(const fs::path& folder, std::chrono::seconds min_age) {
  int removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temp_name(it->path().filename().string())) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
    const auto changed = fs::last_write_time(it->path(), fec);
    if (fec || now - changed < min_age) continue;
    if (fs::remove(it->path(), fec)) ++removed;
  }
  return removed;
}

void write_file_atomic(const fs::path& path, const std::string& data, unsigned mode) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // Each write has a temporary file of its own, created exclusively: two writers of one file
  // (threads of this agent, or another process) never write into each other's temporary, and
  // the last rename leaves one of the texts whole.
  for (int tries = 0;; ++tries) {
    const fs::path tmp = unique_temp_name(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST && tries < 16) continue;
      fail("cannot write", tmp, errno);
    }
    fill_and_close(fd, tmp, data, mode);
    replace_with(path, tmp);
    return;
  }
}

void write_file_atomic_via(const fs::path& path, const fs::path& tmp, const std::string& data, unsigned mode) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // The temporary is a name of the caller's, so anything may stand there: only a regular file
  // of its own is written into (truncated), anything else is set aside for a new one.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kFlags, mode);
  int e = fd < 0 ? errno : 0;
  if (fd >= 0 && !own_regular_file(fd)) {
    ::close(fd);
    fd = -1;
    e = EINVAL;
  }
  if (fd < 0 && (refusal(e) || e == ENXIO) && set_aside_and_say(tmp)) {
    fd = ::open(tmp.c_str(), kFlags | O_EXCL, mode);
    e = errno;
  }
  if (fd < 0) fail("cannot write", tmp, e);
  if (::ftruncate(fd, 0) != 0) {
    e = errno;
    ::close(fd);
    fail("cannot write", tmp, e);
  }
  fill_and_close(fd, tmp, data, mode);
  replace_with(path, tmp);
}

std::optional<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer. It is dropped again before
  // the reads, which then block as usual on the regular file it must be.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // A file that grows while it is read is still held to the limit.
    if (data.size() + static_cast<size_t>(n) > max_bytes) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

namespace {

std::string kind_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  std::string file = "a file of " + std::to_string(static_cast<long long>(st.st_size)) + " bytes";
  if (st.st_nlink > 1) file += " with " + std::to_string(static_cast<unsigned long long>(st.st_nlink)) + " names (a hard link)";
  return file;
}

// "<name>.refused" is copy 1, "<name>.refused-<n>" copy n; the random suffixes of an earlier
// version ("<name>.refused-<8 characters>") count as copy 1 too, ordered by their change time.
constexpr const char* kAside = ".refused";

struct Copy {
  fs::path path;
  long number;
  struct timespec changed;
};

std::optional<long> copy_number(const std::string& name, const std::string& base) {
  const std::string plain = base + kAside;
  if (name == plain) return 1;
  if (name.size() <= plain.size() + 1 || name.compare(0, plain.size() + 1, plain + "-") != 0) return std::nullopt;
  const std::string tail = name.substr(plain.size() + 1);
  if (tail.size() <= 9 && std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const long n = std::stol(tail);
    return n >= 2 ? std::optional<long>(n) : std::nullopt;
  }
  const bool urlsafe = tail.size() == 8 && std::all_of(tail.begin(), tail.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  return urlsafe ? std::optional<long>(1) : std::nullopt;
}

// The copies set aside from `path` so far, oldest first.
std::vector<Copy> copies_of(const fs::path& path) {
  std::vector<Copy> found;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string base = path.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto number = copy_number(name, base);
    if (!number) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    found.push_back({it->path(), *number, st.st_ctim});
  }
  std::sort(found.begin(), found.end(), [](const Copy& a, const Copy& b) {
    if (a.number != b.number) return a.number < b.number;
    if (a.changed.tv_sec != b.changed.tv_sec) return a.changed.tv_sec < b.changed.tv_sec;
    if (a.changed.tv_nsec != b.changed.tv_nsec) return a.changed.tv_nsec < b.changed.tv_nsec;
    return a.path < b.path;
  });
  return found;
}

// Removes a set-aside copy that holds nothing of its own: what a link, a FIFO or a device
// node stands for stays where it is, an empty file or folder holds nothing, and the data of a
// file with another name is still under that name. Anything else stays for the user.
bool remove_if_empty_handed(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return ::rmdir(p.c_str()) == 0;
  const bool nothing_of_its_own = S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
                                  S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ||
                                  (S_ISREG(st.st_mode) && (st.st_nlink > 1 || st.st_size == 0));
  return nothing_of_its_own && ::unlink(p.c_str()) == 0;
}

std::string names_of(const std::vector<fs::path>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += i + 1 == paths.size() ? " and " : ", ";
    out += paths[i].filename().string();
  }
  return out;
}

}  // namespace

std::string SetAside::sentence() const {
  std::string s = path.string() + " was " + what + ", not a file the agent can use; it is set aside as " +
                  to.filename().string();
  if (!removed.empty())
    s += ", and " + names_of(removed) + (removed.size() == 1 ? ", set aside before, is" : ", set aside before, are") +
         " removed (the newest " + std::to_string(SET_ASIDE_KEPT) + " are kept)";
  return s + ".";
}

std::optional<SetAside> set_aside(const fs::path& path) { return set_aside(path, path); }

std::optional<SetAside> set_aside(const fs::path& current, const fs::path& path) {
  struct stat st {};
  if (::lstat(current.c_str(), &st) != 0) return std::nullopt;
  SetAside aside{path, what_is_at(current), {}, {}};
  std::vector<Copy> before = copies_of(path);
  long next = before.empty() ? 1 : before.back().number + 1;
  bool moved = false;
  for (int tries = 0; tries < 16 && !moved; ++tries, ++next) {
    fs::path to = path;
    to += next == 1 ? std::string(kAside) : std::string(kAside) + "-" + std::to_string(next);
    // Never over something: an earlier copy stays for whoever looks into it.
    if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      aside.to = to;
      moved = true;
      break;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without RENAME_NOREPLACE: a free name, then a plain rename.
    struct stat there {};
    if (::lstat(to.c_str(), &there) == 0) continue;
    if (::rename(current.c_str(), to.c_str()) != 0) return std::nullopt;
    aside.to = to;
    moved = true;
  }
  if (!moved) {
    errno = EEXIST;
    return std::nullopt;
  }
  // Something that keeps coming back to the name would leave one more copy each time.
  std::vector<Copy> now = copies_of(path);
  for (size_t i = 0; i + SET_ASIDE_KEPT < now.size(); ++i)
    if (now[i].path != aside.to && remove_if_empty_handed(now[i].path)) aside.removed.push_back(now[i].path);
  add_notice(aside.sentence());
  return aside;
}

std::string cannot_set_aside(const fs::path& path, const std::string& what, int error) {
  std::string s = path.string() + " is " + what + ", not a file the agent can use, and it can't be set aside (" +
                  std::strerror(error) + "); the agent leaves it alone and goes on without it.";
  add_notice(s);
  return s;
}

std::string what_is_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  if (!S_ISLNK(st.st_mode)) return kind_of(st);
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  std::string link = ec ? std::string("a link") : "a link to " + target.string();
  struct stat to {};
  if (::stat(path.c_str(), &to) != 0) return link + ", which " + (errno == ENOENT ? "isn't there" : "can't be reached");
  return link + ", " + kind_of(to);
}

bool set_aside_and_say(const fs::path& path) {
  const std::string what = what_is_at(path);
  if (auto aside = set_aside(path)) {
    logger()->warn("{}", aside->sentence());
    return true;
  }
  const int e = errno;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;  // gone meanwhile
  logger()->warn("{}", cannot_set_aside(path, what, e));
  return false;
}

bool own_regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink <= 1;
}

std::optional<std::string> read_own_file(const fs::path& path, std::uint64_t max_bytes, bool leave_refused) {
  auto text = datadir::read_regular(path, max_bytes);
  if (!text && refusal(errno) && !leave_refused) set_aside_and_say(path);
  return text;
}

std::optional<std::string> read_own_file_part(const fs::path& path, std::uint64_t max_bytes, FilePart part) {
  std::uint64_t size = 0;
  const int fd = datadir::open_regular(path, UINT64_MAX, size);
  if (fd < 0) {
    if (refusal(errno)) set_aside_and_say(path);
    return std::nullopt;
  }
  const std::uint64_t n = std::min(size, max_bytes);
  const std::uint64_t from = part == FilePart::last ? size - n : 0;
  std::string out(static_cast<size_t>(n), '\0');
  const long got = read_at_most(fd, out.data(), out.size(), from);
  ::close(fd);
  if (got < 0) return std::nullopt;
  out.resize(static_cast<size_t>(got));
  return out;
}

int open_own_append(const fs::path& path, std::optional<SetAside>* set_aside_as) {
  // O_NONBLOCK: opening a FIFO for writing waits for a reader, or fails at once (ENXIO) with it.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), kFlags | (attempt ? O_EXCL : 0), 0644);
    int e = fd < 0 ? errno : 0;
    if (fd >= 0) {
      // Judged on the descriptor itself: a name changed between a look and the open can't slip
      // a link in.
      if (own_regular_file(fd)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
      }
      ::close(fd);
      e = EINVAL;
    }
    if (attempt || !(refusal(e) || e == ENXIO)) {
      errno = e;
      return -1;
    }
    auto to = set_aside(path);
    if (!to) return -1;
    if (set_aside_as) *set_aside_as = to;
  }
  return -1;
}

void write_output_file(const fs::path& path, const std::string& data) {
  auto refuse = [&](const std::string& what, int e) {
    throw OwnFileError("cannot write " + path.string() + ": it is " + what + ", not a file; name a file to write to",
                       path, std::error_code(e, std::generic_category()));
  };
  // Looked at before it is opened: opening a device may itself do something.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse(kind_of(st), EINVAL);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ENXIO) refuse("a FIFO", ENXIO);
    fail("cannot write", path, errno);
  }
  int e = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse("not a regular file", EINVAL);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (::ftruncate(fd, 0) != 0) e = errno;
  for (size_t off = 0; !e && off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    else off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !e) e = errno;
  if (e) fail("cannot write", path, e);
}

std::optional<json> read_json_file(const fs::path& path) {
  auto text = read_own_file(path, STATE_FILE_MAX_BYTES);
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_json_file(const fs::path& path, const json& value, int indent, unsigned mode) {
  DumpOptions o;
  o.indent = indent;
  write_file_atomic(path, py_dumps(value, o), mode);
}

void create_private_dir(const fs::path& path) {
  fs::create_directories(path);
  ::chmod(path.c_str(), 0700);
}

bool remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return !ec || ec == std::errc::no_such_file_or_directory;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw fs::filesystem_error("cannot open the folder", folder, std::error_code(errno, std::generic_category()));
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno != EINVAL) err = errno;
    break;
  }
  ::close(fd);
  if (err) throw fs::filesystem_error("cannot sync the folder", folder, std::error_code(err, std::generic_category()));
}

}  // namespace reelkit::util
