#include "reelkit/util/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <system_error>

#include "reelkit/datadir/own_file.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"

namespace reelkit::util {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int e) {
  throw fs::filesystem_error(what, p, std::error_code(e, std::generic_category()));
}

// Writes `parts` one after the other into a new temporary sibling of `path`, then renames it
// over `path`; the temporary goes again on any failure.
void write_parts(const fs::path& path, std::initializer_list<std::string_view> parts) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  for (int tries = 0;; ++tries) {
    const fs::path tmp = unique_temporary_for(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST && tries < 16) continue;
      fail("cannot write", tmp, errno);
    }
    int err = 0;
    for (std::string_view part : parts) {
      while (!err && !part.empty()) {
        const ssize_t n = ::write(fd, part.data(), part.size());
        if (n < 0) {
          if (errno != EINTR) err = errno;
          continue;
        }
        part.remove_prefix(size_t(n));
      }
    }
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
      ::unlink(tmp.c_str());
      fail("cannot write", path, err);
    }
    return;
  }
}

constexpr size_t kSizeBytes = 8;
constexpr size_t kDigestBytes = 32;  // hex

std::string size_bytes(uint64_t n) {
  std::string out(kSizeBytes, '\0');
  for (size_t i = 0; i < kSizeBytes; ++i) out[i] = char((n >> (8 * i)) & 0xff);
  return out;
}

uint64_t read_size(const char* p) {
  uint64_t n = 0;
  for (size_t i = 0; i < kSizeBytes; ++i) n |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return n;
}

}  // namespace

std::optional<CacheFile> CacheFile::open(const fs::path& path, uint64_t max_bytes) {
  uint64_t size = 0;
  const int fd = datadir::open_regular(path, max_bytes, size);
  if (fd < 0) return std::nullopt;
  return CacheFile(fd, size);
}

CacheFile& CacheFile::operator=(CacheFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

CacheFile::~CacheFile() {
  if (fd_ >= 0) ::close(fd_);
}

int CacheFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool CacheFile::read_at(uint64_t offset, void* out, size_t n) const {
  if (fd_ < 0 || offset > size_ || n > size_ - offset) return false;
  return read_at_most(fd_, out, n, offset) == long(n);
}

std::optional<std::string> CacheFile::read_all() const {
  if (fd_ < 0) return std::nullopt;
  return datadir::read_whole(fd_, size_);
}

void write_cache_file(const fs::path& path, std::string_view data) { write_parts(path, {data}); }

void write_sealed_cache_file(const fs::path& path, std::string_view tag, std::string_view body) {
  const std::string size = size_bytes(body.size());
  const std::string digest = blake2b128_hex(body);
  write_parts(path, {tag, size, digest, body});
}

std::optional<std::string> read_sealed_cache_file(const fs::path& path, std::string_view tag, uint64_t max_body,
                                                  std::string_view body_starts_with) {
  const uint64_t head = tag.size() + kSizeBytes + kDigestBytes;
  if (max_body > UINT64_MAX - head) max_body = UINT64_MAX - head;
  auto file = CacheFile::open(path, head + max_body);
  if (!file || file->size() < head) return std::nullopt;
  std::string got(size_t(head), '\0');
  if (!file->read_at(0, got.data(), got.size()) || std::string_view(got).substr(0, tag.size()) != tag)
    return std::nullopt;
  const uint64_t size = read_size(got.data() + tag.size());
  // The file is exactly its head and the body it announces: nothing missing, nothing after.
  if (size > max_body || size != file->size() - head) return std::nullopt;
  const std::string digest = got.substr(tag.size() + kSizeBytes);
  // The expected start is compared before the body is even allocated.
  const size_t start = body_starts_with.size();
  if (start > size) return std::nullopt;
  std::string body(start, '\0');
  if (!file->read_at(head, body.data(), start) || body != body_starts_with) return std::nullopt;
  body.resize(size_t(size));
  if (!file->read_at(head + start, body.data() + start, body.size() - start)) return std::nullopt;
  if (blake2b128_hex(body) != digest) return std::nullopt;
  return body;
}

}  // namespace reelkit::util
