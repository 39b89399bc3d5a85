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
#include <system_error>
#include <vector>

#include "reelkit/datadir/own_file.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::util {

namespace fs = std::filesystem;

// Writes `data` to a temporary file of its own beside `path` ("<name>.<8 random characters>.tmp",
// created exclusively; removed again when the write fails), flushes it and renames it over
// `path`. Safe to call from several threads or processes for one file at once: the file ends as
// one of the texts, whole. `mode` applies to the new file (0600 for files that hold a secret).
// Parent folders are created. A folder in the place of `path` is set aside (set_aside_and_say);
// one that cannot be fails with OwnFileError, as every failed write does.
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
// it is there; for files whose writers the caller serialises. Something other than a regular
// file of its own at the temporary name (a link, a FIFO, a folder, a file with another name too)
// is set aside, never written through.
void write_file_atomic_via(const fs::path& path, const fs::path& tmp, const std::string& data, unsigned mode = 0644);
// Reads a whole regular file (links followed); none when missing, unreadable, not a regular file
// (a FIFO or a device is never opened for reading, so nothing blocks) or larger than `max_bytes`.
// For files the user names (media, pictures, paths given on the command line); the agent's own
// files are read with read_own_file.
std::optional<std::string> read_file(const fs::path& path, std::uint64_t max_bytes = UINT64_MAX);

// ---- the agent's own files --------------------------------------------------------------
// Every file the agent keeps for itself in its data and storage folders (agent.json,
// running.json, the logs, the scan traces, ...) follows one discipline:
// - it is read only when it is a regular file of its own (no link followed at its name, no wait
//   on a FIFO, see datadir/own_file.h), its size capped before a byte is read;
// - a file it writes in place (the lock, the log, the fault trace) is written only while it has
//   no other name (own_regular_file): a hard link to it is set aside like a symbolic one;
// - it is written by a temporary name and a rename (write_file_atomic and its kin);
// - a file written by appending (the log, the fault trace) is opened without following a link,
//   append-only, and checked to be a regular file (open_own_append);
// - anything else found at such a name (a FIFO, a link, a device, a folder, a file too large) is
//   set aside: renamed to "<name>.refused" beside it (see SetAside), with a sentence in the log
//   and among the notices the panel shows, and the agent goes on as if no file were there. It is
//   never waited on and never read through.
// The user's preferences are the user's own file, not the agent's: see settings/preferences.h.

// A file of the agent's own that cannot be written: what() is a sentence naming the file and
// why. A filesystem_error, so that callers that take I/O errors take this one too.
class OwnFileError : public fs::filesystem_error {
 public:
  OwnFileError(const std::string& sentence, const fs::path& path, std::error_code ec)
      : fs::filesystem_error(sentence, path, ec), sentence_(sentence) {}
  const char* what() const noexcept override { return sentence_.c_str(); }

 private:
  std::string sentence_;
};

// Set-aside copies kept per name: older ones the agent made are removed when they hold no data
// of their own (a link, a FIFO, a device, an empty folder or file, a file whose data has another
// name too); one that holds data is never removed.
inline constexpr int SET_ASIDE_KEPT = 3;

// Something set aside: renamed from `path` to `to` beside it. Its first copy is named
// "<name>.refused", later ones "<name>.refused-<n>" with n counting up, so the order in which
// they were set aside is the order of their numbers.
struct SetAside {
  fs::path path;
  std::string what;               // what stood at `path`, as what_is_at says
  fs::path to;                    // its new name
  std::vector<fs::path> removed;  // older copies removed to keep the newest SET_ASIDE_KEPT
  // The one sentence said of it, in the log and among the notices.
  std::string sentence() const;
};
// Renames whatever is at `path` (a link itself, never its target) as SetAside says, never over
// something, and removes older copies beyond SET_ASIDE_KEPT. Its sentence is added to the notices
// (util/notices.h) but not logged: the log sink uses it too. None when nothing is there or the
// rename failed (errno set).
std::optional<SetAside> set_aside(const fs::path& path);
// The same for something that stood at `path` and has been moved to `current` meanwhile (a file
// swapped out of its name in one step): it is named and numbered as a copy of `path`.
std::optional<SetAside> set_aside(const fs::path& current, const fs::path& path);
// The sentence for something that should be set aside and can't be (errno `error`); added to
// the notices as well.
std::string cannot_set_aside(const fs::path& path, const std::string& what, int error);
// What stands at `path`, in a few words for a log line ("a FIFO", "a link to /dev/zero, a
// device", "a folder", "a file of 12 bytes with 2 names (a hard link)").
std::string what_is_at(const fs::path& path);
// set_aside with a WARNING line of its sentence (or of why it could not be moved). True when
// nothing is left at `path`.
bool set_aside_and_say(const fs::path& path);
// Whether an open descriptor is a regular file that has no other name: one the agent may write
// in place without writing into someone else's file (a hard link to it, such as `cp -al` and
// snapshot backups make, shares every byte written).
bool own_regular_file(int fd);
// The whole of one of the agent's own files of at most `max_bytes`; none when it is missing,
// cannot be read, or is refused (a link, not a regular file, larger than `max_bytes`). A refused
// file is set aside (set_aside_and_say) unless `leave_refused`: a reader in another program than
// the file's owner (a command beside a running agent) leaves it where it is.
std::optional<std::string> read_own_file(const fs::path& path, std::uint64_t max_bytes, bool leave_refused = false);
// The first or the last `max_bytes` of one of the agent's own files (all of it when shorter),
// for files that grow (a log, a stack dump); refused and set aside like read_own_file, whatever
// its size.
enum class FilePart { first, last };
std::optional<std::string> read_own_file_part(const fs::path& path, std::uint64_t max_bytes, FilePart part);
// Opens one of the agent's own files for appending (created 0644 when missing): never through a
// link, never waiting on a FIFO, only when it is a regular file with no other name (a hard link
// would have every line written into the other name's file too). Anything else at the name is
// set aside (not logged: its sentence is in `set_aside_as` for the caller to log) and a new file
// is created in its place. The descriptor is close-on-exec; -1 with errno set when neither worked.
int open_own_append(const fs::path& path, std::optional<SetAside>* set_aside_as = nullptr);

// Writes `data` to a file the user named for output (a command's OUT): a link there is followed,
// as the user chose it, and a regular file is emptied and written, but a FIFO, a device, a
// socket or a folder is refused before anything is written (nothing waits for a reader).
// Throws OwnFileError with a sentence naming the path.
void write_output_file(const fs::path& path, const std::string& data);

// The most a small state file (agent.json, preferences.json and the like) may hold.
inline constexpr std::uint64_t STATE_FILE_MAX_BYTES = 16u << 20;
// Reads and parses a JSON state file of the agent's own; none when read_own_file gives none (at
// most STATE_FILE_MAX_BYTES, a refused file set aside) or when it is not JSON.
std::optional<json> read_json_file(const fs::path& path);
// Writes json with Python's json.dumps(indent=...) layout, atomically.
void write_json_file(const fs::path& path, const json& value, int indent = -1, unsigned mode = 0644);
// Creates a folder (and parents) readable only by the owner; tightens an existing one.
void create_private_dir(const fs::path& path);
// Reads up to `n` bytes of `fd` at `offset`, going on after short reads: fewer only at the end
// of the file. -1, with errno set, on an error.
using datadir::read_at_most;
// Removes a file, ignoring a missing one; false when it existed and could not be removed.
bool remove_quietly(const fs::path& path);
// Flushes a folder's own entries to the disk: a name just given by rename or link survives a
// power cut only once its folder is synced. A file system that cannot sync folders (EINVAL)
// counts as done. Throws filesystem_error when the folder cannot be opened or flushed.
void sync_folder(const fs::path& folder);

}  // namespace reelkit::util
