// Files the agent keeps in its cache folder and reads back later (in a later run, or a later
// step of this one). Anything may have become of such a file in between: a crash mid-write,
// another program, a damaged disk, a FIFO or a link left in its place. So a cache file is read
// only as a regular file of its own: opened without following a link at its name and without
// waiting on a FIFO or device, its size checked against what its reader allows before a byte
// is read; and a sealed one carries a digest of its body that is checked before any of it is
// used. Whatever fails reads as no file: its maker builds the data again from the index and
// writes the file over. Nothing here throws for a bad file.
//
// Thread-safety: the functions are free of shared state; a CacheFile belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace reelkit::util {

// A cache file open for reading: a regular file, at most the size its reader allowed.
class CacheFile {
 public:
  // None when `path` is missing, a link, not a regular file (FIFO, device, folder), larger than
  // `max_bytes`, or cannot be opened; errno then says which (as datadir::open_regular sets it:
  // ELOOP for a link, EISDIR for a folder, EINVAL for another file that is not a regular one,
  // EFBIG for a file too large).
  static std::optional<CacheFile> open(const std::filesystem::path& path, uint64_t max_bytes);
  CacheFile(CacheFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  CacheFile& operator=(CacheFile&& o) noexcept;
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;
  ~CacheFile();

  int fd() const { return fd_; }
  // The size when it was opened.
  uint64_t size() const { return size_; }
  // Hands the descriptor to the caller, who closes it.
  int release();
  // Reads exactly `n` bytes at `offset`; false when the file holds fewer (or a read fails).
  // Offsets and counts past the size are refused without overflow.
  bool read_at(uint64_t offset, void* out, size_t n) const;
  // The whole file as it was sized when opened; none when it got shorter meanwhile.
  std::optional<std::string> read_all() const;

 private:
  CacheFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The whole of a cache file of at most `max_bytes` is read with datadir::read_regular, the one
// capped reader of the agent's own files.

// Writes a cache file whole: to a temporary sibling of its own (named as write_file_atomic
// names them, so remove_stale_temporaries clears what a killed writer left), then renamed over
// `path`, which replaces whatever was there (a FIFO or a link included) without opening it. Not
// flushed to the disk: a cache lost or damaged by a power cut is refused and made again.
// Throws filesystem_error when it cannot be written.
void write_cache_file(const std::filesystem::path& path, std::string_view data);

// A sealed cache file: `tag` (which names the format and its version), the body's size (8
// bytes, little-endian), the BLAKE2b-128 digest of the body (32 hex digits), then the body.
// A file of another format or version, of the wrong size, or whose body does not match its
// digest, is refused.
void write_sealed_cache_file(const std::filesystem::path& path, std::string_view tag, std::string_view body);
// The body of a sealed cache file of `tag` whose body is at most `max_body` bytes; none
// otherwise. With `body_starts_with`, a body that does not begin with those bytes is refused
// after reading only them (a file kept for another state of its source costs no whole read).
std::optional<std::string> read_sealed_cache_file(const std::filesystem::path& path, std::string_view tag,
                                                  uint64_t max_body, std::string_view body_starts_with = {});

}  // namespace reelkit::util
