/*
 * Turns a stage's name, run time and failure into text for the job row, the trace and the log.
 * Labels come from a fixed table, lanes from the stage groups. classify_failure rethrows the error
 * to learn its type and fills one Failure record, using demangle to name unexpected types and
 * first_chars to bound the detail.
 */
#include "reelkit/ingest/step.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "reelkit/ingest/stage_base.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/media/reasons.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/text.h"

namespace reelkit::ingest {

namespace {

const std::map<std::string, std::string>& labels() {
  static const std::map<std::string, std::string> table = {
      {"probe", "Reading"},
      {"subtitles", "Subtitles:"},
      {"visual", "Finding shots in"},
      {"transcribe", "Transcribing"},
      {"unloop", "Fixing transcript loops in"},
      {"semantic", "Preparing search for"},
      {"captions", "Describing shots in"},
      {"characters", "Finding characters in"},
      {"frames", "Adding frames for"},
      {"exchanges", "Preparing dialogue search for"},
      {"loudness", "Measuring voices in"},
      {"records", "Describing shots in"},
      {"looks", "Watching shots in"},
      {"moments", "Describing moments in"},
      {"translate", "Translating dialogue in"},
      {"edit_copy", "Making an MP4 copy of"},
      {"voices", "Telling voices apart in"},
  };
  return table;
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free; if it fails, the mangled name is
  // used as it is.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

const std::string& stage_label(const std::string& stage) { return labels().at(stage); }

std::string lane_of(const std::string& stage) {
  // The groups are tested in order, so a stage listed in two of them gets the earlier lane.
  if (in_group(QUICK_STAGES, stage)) return "quick (several files at once)";
  if (in_group(DIALOGUE_LANE, stage)) return "dialogue";
  if (in_group(DEEP_STAGES, stage)) return stage;
  return "picture";
}

std::string done_detail(const std::string& text, double elapsed) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " [%.1f s]", elapsed);
  return text + buf;
}

std::string first_chars(const std::string& text, size_t n) {
  if (util::char_count(text) <= n) return text;
  // The cut is a byte offset that falls between code points, so a multi-byte character is not
  // split.
  return text.substr(0, util::code_point_offset(text, n));
}

std::optional<Failure> classify_failure(const std::exception_ptr& error) {
  Failure f;
  try {
    std::rethrow_exception(error);
  } catch (const JobCancelled&) {
    return std::nullopt;
  } catch (const LowDiskSpace&) {
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    // glibc unwinds a cancelled thread with this; if the catch-all below swallowed it, the process
    // would abort.
    throw;
  } catch (const media::FFmpegError& e) {
    // What the program wrote goes to the log; the step's record, which the user reads, says
    // what is wrong in plain words.
    f.message = e.what();
    f.expected = true;
    f.detail = first_chars(media::plain_reason(e, ""), MAX_ERROR_CHARS);
    // Returns here because the common ending below would replace the plain reason with the error's
    // own message.
    return f;
  } catch (const Error& e) {
    f.message = e.what();
    f.expected = e.kind() != ErrorKind::internal;
    if (!f.expected) f.detail = demangle(typeid(e).name()) + ": " + f.message;
  } catch (const std::runtime_error& e) {
    // ffmpeg and ffprobe failures, unreadable files, devices, time-outs, programs that cannot
    // start: what a stage meets in the field.
    f.message = e.what();
    f.expected = true;
  } catch (const std::exception& e) {
    f.message = e.what();
    f.detail = demangle(typeid(e).name()) + ": " + f.message;
  } catch (...) {
    // Reached by thrown values not derived from std::exception, such as an int, which have no
    // what() to read.
    auto* type = abi::__cxa_current_exception_type();
    f.message = "unknown error";
    f.detail = (type ? demangle(type->name()) : std::string("unknown")) + ": " + f.message;
  }
  // An expected failure shows its message alone; an unexpected one keeps the type name set above.
  if (f.expected) f.detail = f.message;
  f.detail = first_chars(f.detail, MAX_ERROR_CHARS);
  return f;
}

}  // namespace reelkit::ingest
