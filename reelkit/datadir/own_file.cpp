#include "reelkit/datadir/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace reelkit::datadir {

int open_regular(const std::filesystem::path& path, std::uint64_t max_bytes, std::uint64_t& size) {
  // O_NOFOLLOW: a link at the name is refused, not followed. O_NONBLOCK: a FIFO opens at once
  // (and is refused below) instead of waiting for a writer; for a regular file it changes
  // nothing. O_NOCTTY: a terminal device never becomes the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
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

std::optional<std::string> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes) {
  std::uint64_t size = 0;
  const int fd = open_regular(path, max_bytes, size);
  if (fd < 0) return std::nullopt;
  std::string out(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      errno = EIO;
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return out;
}

bool refused_kind(int error) { return error == ELOOP || error == EISDIR || error == EINVAL || error == EFBIG; }

}  // namespace reelkit::datadir
