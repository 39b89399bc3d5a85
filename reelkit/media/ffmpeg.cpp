/*
 * Starts one program through util::run_process, waits for it to end and turns the outcome into a
 * CompletedProcess or an exception. The outcomes are tested in a fixed order: failed start,
 * time-out, the agent's stop, then the exit code. The exit code comes after the output is stored,
 * because the error message is built from that output.
 */
#include "reelkit/media/ffmpeg.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>

#include "reelkit/util/text.h"
#include "reelkit/util/work_children.h"

namespace reelkit::media {

namespace {

constexpr size_t kMessageChars = 2000;

// Called once a start has failed with ProgramNotFound, to tell an absent program from another
// cause. A bare name is missing when PATH has no match, a name with a slash when stat fails on it.
bool program_missing(const std::string& program) {
  if (program.find('/') == std::string::npos) return !util::which(program).has_value();
  struct stat st {};
  return ::stat(program.c_str(), &st) != 0;
}

std::string exit_message(const std::string& program, const std::string& err_text, int code) {
  std::string stripped = util::strip(err_text);
  size_t n = util::char_count(stripped);
  // Keeps the tail, the last words before the exit: of 2500 characters the first 500 go. Cutting
  // at a code point offset avoids splitting a UTF-8 sequence.
  if (n > kMessageChars) stripped = stripped.substr(util::code_point_offset(stripped, n - kMessageChars));
  if (!stripped.empty()) return stripped;
  return program + " exited " + std::to_string(code);
}

}  // namespace

std::vector<std::string> input_args(const std::string& path) {
  return {SAFE_INPUT[0], SAFE_INPUT[1], "-i", path};
}

CompletedProcess run(const std::vector<std::string>& cmd, double timeout_s, bool binary) {
  if (cmd.empty()) throw std::invalid_argument("run needs a program to start");
  const std::string& program = cmd.front();
  util::ProcessOptions options = NO_WINDOW;
  options.timeout_s = timeout_s;

  util::ProcessResult result;
  try {
    result = util::run_process(cmd, options);
  } catch (const util::ProgramNotFound&) {
    if (!program_missing(program)) throw;
    std::throw_with_nested(FFmpegError(
        "'" + program + "' not found. Install ffmpeg or set RK_FFMPEG_PATH / RK_FFPROBE_PATH."));
  }

  if (result.timed_out) {
    std::string name = std::filesystem::path(program).filename().string();
    throw FFmpegError(name + " timed out after " + util::format_fixed(timeout_s, 0) + "s");
  }
  // A child ended by a signal reports the negated signal, as Python's subprocess does.
  int code = result.signal != 0 ? -result.signal : result.exit_code;
  // The agent's stop kills every program it waits on: the run says nothing of the file or of
  // ffmpeg, and its caller is told why it ended instead of "ffmpeg exited -9".
  if (code != 0 && util::work_stopped()) throw util::ProgramsStopped();

  CompletedProcess done;
  done.args = cmd;
  done.returncode = code;
  if (binary) {
    done.out = std::move(result.out);
    done.err = std::move(result.err);
  } else {
    done.out = util::normalize_newlines(util::utf8_replace(result.out));
    done.err = util::normalize_newlines(util::utf8_replace(result.err));
  }
  if (code != 0) {
    // In binary mode done.err is still raw bytes, so the message needs a decoded copy.
    std::string err_text = binary ? util::utf8_replace(done.err) : done.err;
    throw FFmpegError(exit_message(program, err_text, code), err_text);
  }
  return done;
}

}  // namespace reelkit::media
