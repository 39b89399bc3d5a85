// Reading a file the agent keeps for itself in its data or storage folder (agent.json,
// launch.json, running.json, the caches and the like). Anything may stand at such a name by the
// time it is read: a FIFO, a link to a device or to another file, a folder, a file grown huge.
// So it is opened without following a link at its name and without waiting on a FIFO, and read
// only when it is a regular file no larger than its reader allows. The agent and the desktop
// shell share this, as they share the data-folder rule.
//
// Nothing here keeps state; every call may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace reelkit::datadir {

// A descriptor open for reading on `path` when it is a regular file of its own of at most
// `max_bytes` (its size in `size`); -1 otherwise, with errno saying why: ELOOP for a link,
// EISDIR for a folder, EINVAL for anything else that is not a regular file (a FIFO, a device, a
// socket), EFBIG for a file too large, or what the open said (ENOENT for a missing file). The
// descriptor is close-on-exec and blocks on reads as usual; the caller closes it.
int open_regular(const std::filesystem::path& path, std::uint64_t max_bytes, std::uint64_t& size);

// The whole of such a file; none otherwise, errno as open_regular sets it (EIO when a read
// failed or the file got shorter meanwhile).
std::optional<std::string> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes);

// Whether errno from open_regular says that something other than a usable file is at the name
// (a link, a folder, a FIFO or device, a file too large), as opposed to no file or no access.
bool refused_kind(int error);

}  // namespace reelkit::datadir
