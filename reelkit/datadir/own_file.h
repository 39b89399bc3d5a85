// Reading a file the agent keeps for itself in its data or storage folder (agent.json,
// launch.json, running.json, the caches and the like). Anything may stand at such a name by the
// time it is read: a FIFO, a link to a device or to another file, a folder, a file grown huge.
// So it is opened without following a link at its name and without waiting on a FIFO, and read
// only when it is a regular file no larger than its reader allows. The agent and the desktop
// shell share this, as they share the data-folder rule; every capped read of such a file in
// either program goes through read_regular (or open_regular and read_whole).
//
// Nothing here keeps state; every call may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace reelkit::datadir {

// Whether a link at the name is refused (the agent's own files) or followed to what it points
// to (a file the user keeps where they like and links, such as the preferences): either way
// only a regular file is read.
enum class Links { refuse, follow };

// A descriptor open for reading on `path` when it is a regular file of at most `max_bytes` (its
// size in `size`); -1 otherwise, with errno saying why: ELOOP for a link (refused), EISDIR for a
// folder, EINVAL for anything else that is not a regular file (a FIFO, a device, a socket),
// EFBIG for a file too large, or what the open said (ENOENT for a missing file or a link to
// nothing). The descriptor is close-on-exec and blocks on reads as usual; the caller closes it.
int open_regular(const std::filesystem::path& path, std::uint64_t max_bytes, std::uint64_t& size,
                 Links links = Links::refuse);

// Reads up to `n` bytes of `fd` at `offset`, going on after short reads: fewer only at the end
// of the file. -1, with errno set, on an error.
long read_at_most(int fd, void* buf, size_t n, std::uint64_t offset);

// The first `size` bytes of an open file; none (errno EIO) when it holds fewer or a read fails.
std::optional<std::string> read_whole(int fd, std::uint64_t size);

// The whole of a file open_regular accepts; none otherwise, errno as open_regular sets it (EIO
// when a read failed or the file got shorter meanwhile).
std::optional<std::string> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes,
                                        Links links = Links::refuse);

// Whether errno from open_regular says that something other than a usable file is at the name
// (a link, a folder, a FIFO or device, a file too large), as opposed to no file or no access.
bool refused_kind(int error);

}  // namespace reelkit::datadir
