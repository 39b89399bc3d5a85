// Files written whole: small state files go to a temporary sibling and are renamed over, so a
// reader sees the old text or the new one, never half. A missing or unreadable file reads as
// no data.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "reelkit/util/pyjson.h"

namespace reelkit::util {

namespace fs = std::filesystem;

// Writes `data` to a temporary file of its own beside `path` ("<name>.<8 random characters>.tmp",
// created exclusively; removed again when the write fails), flushes it and renames it over
// `path`. Safe to call from several threads or processes for one file at once: the file ends as
// one of the texts, whole. `mode` applies to the new file (0600 for files that hold a secret).
// Parent folders are created.
void write_file_atomic(const fs::path& path, const std::string& data, unsigned mode = 0644);
// Removes what writers of `write_file_atomic` killed mid-write left directly in `folder`: regular
// files named exactly "<name>.<8 random characters>.tmp" whose last change is at least
// `min_age` old (a live writer's temporary is seconds old at most). Anything else is left, and
// so is a missing folder. Returns how many files went.
int remove_stale_temporaries(const fs::path& folder, std::chrono::seconds min_age);
// A fresh name for a temporary sibling of `path`, of the form remove_stale_temporaries clears
// ("<name>.<8 random characters>.tmp"); nothing is created.
fs::path unique_temporary_for(const fs::path& path);
// The same through a temporary file of the caller's naming (in the same folder), truncated if
// it is there; for files whose writers the caller serialises.
void write_file_atomic_via(const fs::path& path, const fs::path& tmp, const std::string& data, unsigned mode = 0644);
// Reads a whole regular file (links followed); none when missing, unreadable, not a regular file
// (a FIFO or a device is never opened for reading, so nothing blocks) or larger than `max_bytes`.
std::optional<std::string> read_file(const fs::path& path, std::uint64_t max_bytes = UINT64_MAX);
// The most a small state file (agent.json, preferences.json and the like) may hold.
inline constexpr std::uint64_t STATE_FILE_MAX_BYTES = 16u << 20;
// Reads and parses a JSON state file; none when read_file gives none (at most
// STATE_FILE_MAX_BYTES) or when it is not JSON.
std::optional<json> read_json_file(const fs::path& path);
// Writes json with Python's json.dumps(indent=...) layout, atomically.
void write_json_file(const fs::path& path, const json& value, int indent = -1, unsigned mode = 0644);
// Creates a folder (and parents) readable only by the owner; tightens an existing one.
void create_private_dir(const fs::path& path);
// Reads up to `n` bytes of `fd` at `offset`, going on after short reads: fewer only at the end
// of the file. -1, with errno set, on an error.
long read_at_most(int fd, void* buf, size_t n, uint64_t offset);
// Removes a file, ignoring a missing one; false when it existed and could not be removed.
bool remove_quietly(const fs::path& path);
// Flushes a folder's own entries to the disk: a name just given by rename or link survives a
// power cut only once its folder is synced. A file system that cannot sync folders (EINVAL)
// counts as done. Throws filesystem_error when the folder cannot be opened or flushed.
void sync_folder(const fs::path& folder);

}  // namespace reelkit::util
