#include "reelkit/datadir/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace reelkit::datadir {

int open_regular(const std::filesystem::path& path, std::uint64_t max_bytes, std::uint64_t& size, Links links) {
  // O_NOFOLLOW: a link at the name is refused, not followed. O_NONBLOCK: a FIFO opens at once
  // (and is refused below) instead of waiting for a writer; for a regular file it changes
  // nothing. O_NOCTTY: a terminal device never becomes the controlling one.
  const int follow = links == Links::refuse ? O_NOFOLLOW : 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | follow | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  int refused = 0;
  if (::fstat(fd, &st) != 0)
    refused = errno;
  else if (S_ISDIR(st.st_mode))
    refused = EISDIR;
  else if (!S_ISREG(st.st_mode) || st.st_size < 0)
    refused = EINVAL;
  else if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    refused = EFBIG;
  if (refused) {
    ::close(fd);
    errno = refused;
    return -1;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

long read_at_most(int fd, void* buf, size_t n, std::uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long>(got);
}

std::optional<std::string> read_whole(int fd, std::uint64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  if (read_at_most(fd, out.data(), out.size(), 0) != static_cast<long>(out.size())) {
    errno = EIO;
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes, Links links) {
  std::uint64_t size = 0;
  const int fd = open_regular(path, max_bytes, size, links);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out = read_whole(fd, size);
  const int e = errno;
  ::close(fd);
  errno = e;
  return out;
}

bool refused_kind(int error) { return error == ELOOP || error == EISDIR || error == EINVAL || error == EFBIG; }

}  // namespace reelkit::datadir
