// Invariants: the walk reads no file content and makes no per-file query beyond the listing;
// `unreadable` is only appended to; a fingerprint depends on the size and content only.
#include "reelkit/media/discover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "reelkit/util/text.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/text.h"

namespace reelkit::media {

const std::set<std::string> MEDIA_EXTS = [] {
  std::set<std::string> all = VIDEO_EXTS;
  all.insert(AUDIO_EXTS.begin(), AUDIO_EXTS.end());
  return all;
}();

namespace {

[[noreturn]] void throw_fs(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::system_category()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to n bytes from the current position into buf, as one buffered read would.
size_t read_up_to(int fd, char* buf, size_t n, const fs::path& path) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_fs("cannot read file", path, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// The last component's extension, Python pathlib style: from the last "." when that "." is
// neither the first nor the last character of the name.
std::string suffix_of(const std::string& text) {
  std::string name = text;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

// Opens a file for reading only when it is a regular file. A FIFO or device named like a media
// file would otherwise block the open or the first read forever (a FIFO waits for a writer):
// the type is checked before opening, the open never blocks, and the opened file is checked
// again in case the name was replaced in between.
int open_regular(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_fs("cannot open file", path, errno);
  if (!S_ISREG(st.st_mode)) throw_fs("not a regular file", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw_fs("cannot open file", path, errno);
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw_fs("cannot examine file", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw_fs("not a regular file", path, EINVAL);
  }
  return fd;
}

DirEntry::Kind classify(int dirfd, const struct dirent* e) {
  using Kind = DirEntry::Kind;
  struct stat st {};
  switch (e->d_type) {
    case DT_DIR:
      return Kind::folder;
    case DT_LNK:
      if (::fstatat(dirfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) return Kind::link_to_folder;
      return Kind::file;
    case DT_UNKNOWN:
      if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::unknown;
      if (S_ISDIR(st.st_mode)) return Kind::folder;
      if (S_ISLNK(st.st_mode)) {
        if (::fstatat(dirfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) return Kind::link_to_folder;
      }
      return Kind::file;
    default:
      return Kind::file;
  }
}

bool is_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

DiscoveredFile examine(const fs::path& walked) {
  struct stat st {};
  if (::stat(walked.c_str(), &st) != 0) throw_fs("cannot examine file", walked, errno);
  if (!S_ISREG(st.st_mode)) throw_fs("not a regular file", walked, EINVAL);
  int64_t size = st.st_size;
  fs::path resolved = fs::canonical(walked);
  std::string fp = fingerprint(walked, size);
  return DiscoveredFile{std::move(resolved), size, std::move(fp)};
}

}  // namespace

DirListing list_dir(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) throw_fs("cannot list folder", folder, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  DirListing listing;
  int dfd = ::dirfd(dir);
  struct stat st {};
  if (::fstat(dfd, &st) != 0) throw_fs("cannot list folder", folder, errno);
  listing.device = st.st_dev;
  listing.inode = st.st_ino;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) throw_fs("cannot list folder", folder, errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    listing.entries.push_back(DirEntry{std::move(name), classify(dfd, e)});
  }
  return listing;
}

std::string fingerprint(const fs::path& path, int64_t size) {
  Fd guard(open_regular(path));
  int fd = guard.get();
  std::unique_ptr<char[]> buf(new char[SAMPLE_BYTES]);
  util::Blake2b128 h;
  h.update(std::to_string(size));
  h.update(std::string_view(buf.get(), read_up_to(fd, buf.get(), SAMPLE_BYTES, path)));
  if (size > 2 * SAMPLE_BYTES) {
    if (::lseek(fd, -static_cast<off_t>(SAMPLE_BYTES), SEEK_END) < 0)
      throw_fs("cannot position in file", path, errno);
    h.update(std::string_view(buf.get(), read_up_to(fd, buf.get(), SAMPLE_BYTES, path)));
  }
  return h.hex_digest();
}

namespace {

// A WAV-family or AIFF header at the start of the file. A file whose head is still a reserved
// gap has zeros here and keeps counting as downloading.
bool uncompressed_audio(int fd) {
  char head[12] = {};
  if (util::read_at_most(fd, head, sizeof head, 0) != static_cast<long>(sizeof head)) return false;
  const std::string_view id(head, 4);
  const std::string_view form(head + 8, 4);
  if (id == "RIFF" || id == "RF64" || id == "BW64") return form == "WAVE";
  if (id == "FORM") return form == "AIFF" || form == "AIFC";
  return false;
}

bool all_zero(const char* p, long n) {
  return std::all_of(p, p + n, [](char ch) { return ch == 0; });
}

// Whether the block of PROBE_BYTES at `offset` reads whole and all zero. Its first page is
// read alone: in a complete file it holds a non-zero byte, which settles the block at a
// sixteenth of its length (a whole block per probe was 1 MiB of reads for every new file).
bool zero_block_at(int fd, uint64_t offset, std::string& buf) {
  const long head = util::read_at_most(fd, buf.data(), PROBE_HEAD_BYTES, offset);
  if (head != PROBE_HEAD_BYTES || !all_zero(buf.data(), head)) return false;
  const long rest = PROBE_BYTES - PROBE_HEAD_BYTES;
  const long got = util::read_at_most(fd, buf.data(), static_cast<size_t>(rest), offset + PROBE_HEAD_BYTES);
  return got == rest && all_zero(buf.data(), got);
}

bool blank_block(int fd, int64_t size) {
  std::string buf(PROBE_BYTES, '\0');
  for (int i = 0; i < PROBES; ++i) {
    // Computed in this order so the offsets equal the ones Python-written tools produced.
    double a = 0.9 * i;
    double b = a / (PROBES - 1);
    double c = 0.05 + b;
    double d = static_cast<double>(size) * c;
    auto offset = static_cast<off_t>(d);
    if (zero_block_at(fd, static_cast<uint64_t>(offset), buf)) return true;
  }
  return false;
}

}  // namespace

namespace {
int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
}  // namespace

std::optional<int64_t> modified_ns(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ns_of(st.st_mtim);
}

bool still_downloading(const fs::path& path, std::optional<int64_t> size) {
  return still_downloading(path, size, std::chrono::system_clock::now());
}

bool still_downloading(const fs::path& path, std::optional<int64_t> size,
                       std::chrono::system_clock::time_point now) {
  return check_download(path, size, now).waiting;
}

DownloadCheck check_download(const fs::path& path, std::optional<int64_t> size,
                             std::chrono::system_clock::time_point now) {
  DownloadCheck out;
  if (!size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return out;
    size = st.st_size;
    out.modified_ns = ns_of(st.st_mtim);
  }
  if (*size < 4 * PROBE_BYTES) return out;
  int fd = -1;
  try {
    fd = open_regular(path);
  } catch (const fs::filesystem_error&) {
    return out;
  }
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return out;
  out.modified_ns = ns_of(st.st_mtim);
  out.blank = blank_block(fd, *size);
  if (!out.blank) return out;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(out.modified_ns)));
  const double age = std::chrono::duration<double>(now - modified).count();
  out.waiting = age >= 0 && age < SETTLED_SEC && !uncompressed_audio(fd);
  return out;
}

bool _skipped_dir(const std::string& name) {
  if (!name.empty() && (name[0] == '.' || name[0] == '$')) return true;
  // Full case folding only matters beyond ASCII (the Kelvin sign folds to k, for one).
  return SKIPPED_DIRS.count(is_ascii(name) ? util::ascii_lower(name) : util::casefold(name)) > 0;
}

namespace {
bool media_ext(const std::string& ext) {
  if (ext.empty()) return false;
  return MEDIA_EXTS.count(is_ascii(ext) ? util::ascii_lower(ext) : util::lower(ext)) > 0;
}
}  // namespace

bool is_media(const fs::path& path) { return media_ext(suffix_of(path.string())); }

MediaWalk::MediaWalk(fs::path root, std::vector<fs::path>* unreadable, DirLister lister)
    : root_(std::move(root)), unreadable_(unreadable), lister_(std::move(lister)) {
  pending_.push_back(root_);
}

void MediaWalk::list(const fs::path& folder) {
  DirListing listing;
  try {
    listing = lister_(folder);
  } catch (const fs::filesystem_error& e) {
    if (unreadable_) unreadable_->push_back(e.path1().empty() ? root_ : e.path1());
    return;
  }
  if (listing.device != 0 || listing.inode != 0) {
    // A bind mount or a junction back to an ancestor would otherwise list the same files
    // again under ever longer paths.
    if (!visited_.insert({listing.device, listing.inode}).second) return;
  }
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  for (const auto& e : listing.entries) {
    switch (e.kind) {
      case DirEntry::Kind::folder:
        if (!_skipped_dir(e.name)) folders.push_back(folder / e.name);
        break;
      case DirEntry::Kind::link_to_folder:
        break;  // a sub-folder, but links are never entered
      case DirEntry::Kind::file:
      case DirEntry::Kind::unknown:
        if (!e.name.empty() && e.name[0] != '.' && media_ext(suffix_of(e.name))) files.push_back(folder / e.name);
        break;
    }
  }
  ready_.assign(std::make_move_iterator(files.rbegin()), std::make_move_iterator(files.rend()));
  pending_.insert(pending_.end(), std::make_move_iterator(folders.rbegin()),
                  std::make_move_iterator(folders.rend()));
}

std::optional<fs::path> MediaWalk::next() {
  while (ready_.empty()) {
    if (pending_.empty()) return std::nullopt;
    fs::path folder = std::move(pending_.back());
    pending_.pop_back();
    list(folder);
  }
  fs::path p = std::move(ready_.back());
  ready_.pop_back();
  return p;
}

MediaWalk iter_media(const fs::path& root, std::vector<fs::path>* unreadable, DirLister lister) {
  return MediaWalk(root, unreadable, std::move(lister));
}

namespace {

// Examines the files in their order, several at once: hashing the samples is most of a walk's
// time, and the files are independent. A file that cannot be examined goes to `unreadable`
// (when given), in order.
std::vector<DiscoveredFile> examine_all(const std::vector<fs::path>& paths, std::vector<fs::path>* unreadable) {
  std::vector<std::optional<DiscoveredFile>> examined(paths.size());
  util::for_each_parallel(
      paths.size(),
      [&](size_t i) {
        try {
          examined[i] = examine(paths[i]);
        } catch (const std::system_error&) {
        }
      },
      EXAMINE_AT_ONCE);
  std::vector<DiscoveredFile> found;
  found.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (examined[i])
      found.push_back(std::move(*examined[i]));
    else if (unreadable)
      unreadable->push_back(paths[i]);
  }
  return found;
}

}  // namespace

std::vector<DiscoveredFile> discover(const fs::path& root, std::vector<fs::path>* unreadable,
                                     DirLister lister) {
  std::vector<fs::path> paths;
  MediaWalk walk(root, unreadable, std::move(lister));
  while (auto p = walk.next()) paths.push_back(std::move(*p));
  return examine_all(paths, unreadable);
}

std::vector<DiscoveredFile> discover_files(const std::vector<fs::path>& paths) {
  std::vector<fs::path> media;
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && is_media(p)) media.push_back(p);
  }
  return examine_all(media, nullptr);
}

}  // namespace reelkit::media
