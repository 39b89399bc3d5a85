// Finding a library's media files and identifying each by its content. Two ways in: a walk of
// a library folder (discover) and a list of hand-picked files (discover_files); both give
// DiscoveredFile records. Nothing read fails silently: folders that cannot be listed and files
// that cannot be examined go to the caller's `unreadable` list, which this module only
// appends to. Reads at most 2 MiB per file for the fingerprint (plus 1 MiB for the download
// test, 64 KiB of it for a file without a blank block); starts no process, writes nothing and keeps no state, so every call may run on any
// thread. Folder listing goes through a DirLister so tests can make listings fail.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace reelkit::media {

namespace fs = std::filesystem;

struct DiscoveredFile {
  fs::path path;            // absolute, links resolved
  int64_t size_bytes = 0;   // as the file system reported it when found
  std::string fingerprint;  // 32 lower-case hex digits
  bool operator==(const DiscoveredFile&) const = default;
};

inline const std::set<std::string> VIDEO_EXTS = {".ari", ".avi", ".braw", ".m2ts", ".m4v", ".mkv",
                                                 ".mov", ".mp4", ".mts", ".mxf", ".r3d", ".webm"};
// .rf64 and .bw64 are WAV-family files whose metadata the probe stage reads.
inline const std::set<std::string> AUDIO_EXTS = {".aif", ".aiff", ".bwf", ".bw64", ".flac",
                                                 ".m4a", ".mp3", ".rf64", ".wav"};
extern const std::set<std::string> MEDIA_EXTS;

inline constexpr int64_t SAMPLE_BYTES = 1048576;
// Files fingerprinted at once by a walk.
inline constexpr unsigned EXAMINE_AT_ONCE = 4;
inline constexpr int PROBES = 16;
inline constexpr int64_t PROBE_BYTES = 65536;
// The part of a probe block read first; the rest is read only when it is all zero.
inline constexpr long PROBE_HEAD_BYTES = 4096;
inline const std::set<std::string> SKIPPED_DIRS = {
    "$recycle.bin", "recycler", "system volume information", "found.000", "cache",
    "adobe premiere pro auto-save", "adobe premiere pro audio previews",
    "adobe premiere pro video previews"};

// One folder listing. Entries keep the order the file system gave.
struct DirEntry {
  enum class Kind { file, folder, link_to_folder, unknown };
  std::string name;
  Kind kind = Kind::unknown;
};
struct DirListing {
  dev_t device = 0;  // identity of the listed folder, for loop protection
  ino_t inode = 0;
  std::vector<DirEntry> entries;
};
// Lists one folder; throws std::filesystem::filesystem_error (naming the path) when the
// folder cannot be opened or read to its end.
using DirLister = std::function<DirListing(const fs::path&)>;
DirListing list_dir(const fs::path& folder);  // the real lister

// BLAKE2b-128 over the size in decimal, the first MiB and, above 2 MiB, the last MiB.
// Throws std::filesystem::filesystem_error when the file cannot be opened, positioned or read.
std::string fingerprint(const fs::path& path, int64_t size);
// Whether a file looks half-written by a download tool that reserves the whole file first and
// fills it in pieces (torrent clients do): one of 16 probe blocks of 64 KiB is wholly zero. Two
// kinds of file answer false whatever their blocks hold, since for them a run of zeros is
// content: uncompressed-audio files (WAV, RF64, BW64 and AIFF headers), whose silence is zero
// samples, and any file left unmodified for SETTLED_SEC, which no download is writing any
// more (this also covers PCM sound in other containers, such as MOV). A modification time
// ahead of `now` (a drive written by a machine whose clock is ahead) says nothing of a download
// either and answers false: the file must not wait for the clock. `now` is the clock the age is
// measured against. Never throws: file-system errors give false.
//
// Such a file is scanned with its blank blocks, which may yet be filled in (a download that
// stalled for an hour, or one the test cannot tell from silence). Its content fingerprint
// reads only the first and last MiB, so filling in the middle does not change it: the caller
// keeps `modified_ns` of files scanned while `blank`, and reads such a file again once that
// time or its size changed.
inline constexpr double SETTLED_SEC = 3600;
struct DownloadCheck {
  bool blank = false;        // a probe block read whole was all zero bytes
  bool waiting = false;      // still_downloading's answer
  int64_t modified_ns = 0;   // the file's modification time, ns since the epoch (0: unknown)
  bool operator==(const DownloadCheck&) const = default;
};
DownloadCheck check_download(const fs::path& path, std::optional<int64_t> size,
                             std::chrono::system_clock::time_point now);
bool still_downloading(const fs::path& path, std::optional<int64_t> size = std::nullopt);
bool still_downloading(const fs::path& path, std::optional<int64_t> size,
                       std::chrono::system_clock::time_point now);
// The file's modification time in ns since the epoch (following links); none when it cannot be
// examined.
std::optional<int64_t> modified_ns(const fs::path& path);
bool _skipped_dir(const std::string& name);
bool is_media(const fs::path& path);

// The lazy walk: each media path comes as soon as its folder has been listed. Folders are
// entered top-down, depth first, in listing order; links to folders are never entered, and
// a folder met twice (bind mount or cycle) is entered once.
class MediaWalk {
 public:
  MediaWalk(fs::path root, std::vector<fs::path>* unreadable = nullptr,
            DirLister lister = list_dir);
  // The next media path, or none at the end.
  std::optional<fs::path> next();

 private:
  void list(const fs::path& folder);
  fs::path root_;
  std::vector<fs::path>* unreadable_;
  DirLister lister_;
  std::vector<fs::path> pending_;  // folders still to list, next on top
  std::vector<fs::path> ready_;    // media paths of the last listing, next at the back
  std::set<std::pair<dev_t, ino_t>> visited_;
};
MediaWalk iter_media(const fs::path& root, std::vector<fs::path>* unreadable = nullptr,
                     DirLister lister = list_dir);

std::vector<DiscoveredFile> discover(const fs::path& root,
                                     std::vector<fs::path>* unreadable = nullptr,
                                     DirLister lister = list_dir);
std::vector<DiscoveredFile> discover_files(const std::vector<fs::path>& paths);

}  // namespace reelkit::media
