// The one runner of ffmpeg and ffprobe runs that go to completion, and the safe defaults every
// start of those programs uses. Media files are untrusted: inputs are limited to the local
// "file" protocol, arguments go as a list (never a shell), standard input is /dev/null and
// every run has a time-out. The caller names the program (from the settings' ffmpeg_path or
// ffprobe_path); the runner reads no settings and keeps no state, so any thread may call it.
#pragma once

#include "reelkit/util/errors.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/util/process.h"

namespace reelkit::media {

// Every failed ffmpeg or ffprobe run. Where a lower failure caused it (the program missing),
// that failure is nested (std::rethrow_if_nested gives it back).
struct FFmpegError : public Error {
 public:
  explicit FFmpegError(const std::string& message, std::string said = "")
      : Error(ErrorKind::invalid, message), tool_text(std::move(said)) {}
  // What the program itself wrote when it failed (then the message is those words, cut to
  // size); empty when the message is this system's own sentence (a time-out, a missing
  // program, a refusal before any run).
  std::string tool_text;
};

// The argument pair that stands immediately before the "-i" of every media input.
inline const std::vector<std::string> SAFE_INPUT = {"-protocol_whitelist", "file"};

// Start options for every child process. This platform has no console windows to suppress,
// so it holds only the shared runner's defaults (stdin /dev/null, close-on-exec, own process
// group); callers that start a program themselves begin from it.
inline const util::ProcessOptions NO_WINDOW{};

// "-protocol_whitelist", "file", "-i", path.
std::vector<std::string> input_args(const std::string& path);

struct CompletedProcess {
  std::vector<std::string> args;
  int returncode = 0;
  // Text mode: UTF-8 with bad bytes replaced by U+FFFD and every line end LF.
  // Binary mode: the raw bytes.
  std::string out;
  std::string err;
};

// Runs cmd (program first: a bare name looked up on PATH, or a path) for at most timeout_s
// seconds. Throws FFmpegError when the program is missing, exits non-zero or times out
// (the child's process group is killed and reaped first). A failure to start for another
// reason (no permission, say) reaches the caller as the process helper raised it; so does the
// agent's stop (util::ProgramsStopped), also for a run the stop ended.
CompletedProcess run(const std::vector<std::string>& cmd, double timeout_s, bool binary = false);

}  // namespace reelkit::media
