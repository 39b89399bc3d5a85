// Run records and unexpected stops.
//
// While an agent runs, running.json in the data folder says so and when it was last alive (a
// heartbeat renews it every BEAT_SEC). A clean stop removes it, so a start that still finds it
// knows the previous run died, unless the machine was shut down or restarted after that run's
// last heartbeat (judged from the boot time) or the record is from another version (an update).
// Such a stop is kept in last-stop.json with what the run left behind: its log's end, the stacks
// the fault handler wrote to logs/faults.txt, and the name of the newest stuck-thread dump.
// Nothing is sent anywhere.
//
// Ownership and threads: start() runs once on the start-up path; beat() runs on the "alive"
// thread; stopped_cleanly() on the shutdown or restart path. beat and stopped_cleanly share one
// lock so a heartbeat never writes running.json back after a clean stop removed it. The fault
// trace file is held open by this module for the fault handler (crash_stacks.h) for the life of
// the process, or until a later start() replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/util/fs.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/utf8_ends.h"

namespace reelkit::crash {

namespace fs = std::filesystem;
using util::json;

inline constexpr const char* RUNNING = "running.json";
inline constexpr const char* LAST_STOP = "last-stop.json";
inline constexpr const char* PROMPT = "crash-prompt.json";
inline constexpr const char* FAULTS = "faults.txt";
inline constexpr double BEAT_SEC = 60;
inline constexpr size_t LOG_LINES = 200;
inline constexpr size_t STACK_CHARS = 12000;
// The agent's log file in the logs folder.
inline constexpr const char* LOG_FILE = "agent.log";

// Wall-clock seconds since the Unix epoch.
using Clock = std::function<double()>;
double wall_clock();
// Whether the machine shut down or restarted at or after the given epoch seconds.
using ShutdownProbe = std::function<bool(double since)>;

// Judges how the last run ended, marks this run as running and arms the fault trace (unless
// `trace` is false: then faults.txt is only emptied and the fault handler is the caller's).
// An empty `shutdowns` asks system_shutdowns.
// Returns the new "stopped" record when the last run stopped unexpectedly. Throws
// std::system_error / std::filesystem::filesystem_error when running.json or last-stop.json
// cannot be written.
std::optional<json> start(const fs::path& data_dir, const fs::path& logs_dir,
                          const std::string& version, const Clock& now = wall_clock,
                          const ShutdownProbe& shutdowns = {}, bool trace = true);
// The heartbeat loop until `stop` is set, first beat `every` seconds after it starts.
void beat(const fs::path& data_dir, const util::Event& stop, double every = BEAT_SEC,
          const Clock& now = wall_clock);
// Records a clean stop by removing running.json; never throws.
void stopped_cleanly(const fs::path& data_dir);
// Writes a "froze" record (before the watchdog's restart) and returns it.
json froze(const fs::path& data_dir, const fs::path& logs_dir, const std::string& version,
           const Clock& now = wall_clock);

// This platform's stand-in for the system event log: true when the machine booted after
// `since` (the kernel's boot time), i.e. it shut down or restarted since then.
bool system_shutdowns(double since);
// The same against a given boot time reader (epoch seconds, none when unknown).
bool system_shutdowns(double since, const std::function<std::optional<double>()>& boot_time);
// The kernel's boot time ("btime" of /proc/stat), or none.
std::optional<double> boot_time();

// ---- helpers shared with the report offer ---------------------------------------------------

// The JSON object held in a file, or none (missing, unreadable, not JSON, not an object).
std::optional<json> read_record(const fs::path& path);
// Writes an object whole: indented by one space, ASCII only, to a ".tmp" sibling (extension
// replaced) renamed over the target. Creates the folder. Throws on I/O errors.
void write_record(const fs::path& path, const json& data);
// The first or last `max_bytes` of one of the agent's own files (util::read_own_file_part: a
// link, FIFO, device or folder at the name is set aside and reads as none) decoded as UTF-8
// with undecodable bytes replaced by U+FFFD; none when it cannot be read.
std::optional<std::string> read_text_lossy(const fs::path& path, std::uint64_t max_bytes = util::STATE_FILE_MAX_BYTES,
                                           util::FilePart part = util::FilePart::first);
// Enough bytes for STACK_CHARS code points of any width, and more (a read cut inside a character
// leaves one replacement character, past the STACK_CHARS kept).
inline constexpr std::uint64_t TEXT_READ_BYTES = 64 * 1024;
// Lines split at every Unicode line break (LF, CR LF, CR, VT, FF, FS, GS, RS, NEL, LS, PS),
// without the break characters and without an empty last line after a final break.
std::vector<std::string> split_lines(const std::string& text);
// The last / first `n` code points of a UTF-8 text (all of it when shorter).
using util::first_chars;
using util::last_chars;
// The last LOG_LINES lines of logs/agent.log (read from its last util::LOG_MAX_BYTES); empty
// when it cannot be read.
std::vector<std::string> log_tail(const fs::path& logs_dir);
// The bare name of the newest logs/stuck-*.txt modified at or after `since`, or none.
std::optional<std::string> newest_stuck(const fs::path& logs_dir, double since);

}  // namespace reelkit::crash
