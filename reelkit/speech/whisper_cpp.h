// The whisper.cpp speech engine: one run of whisper.cpp's command-line program per file, tied
// to the agent, with its standard-error progress lines read as they come, a stall watch that
// kills a program silent for STALL_SEC, and its full JSON output turned into a Transcript.
// Also the pinned, checksummed model-hub file fetch of the speech models.
//
// Ownership: the engine holds only paths and its plan; each run owns, for its duration, one
// child process, one watcher thread and one temporary folder, all gone when run returns.
// Thread safety: one run at a time per engine (the transcriber's lock); parse and the argument
// list are pure.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/speech/engine.h"
#include "reelkit/speech/whisper_plan.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/threads.h"

namespace reelkit::speech {

inline constexpr double STALL_SEC = 300.0;

// Text length in UTF-8 bytes over the length of its zlib stream (default level); none when
// the text is empty.
std::optional<double> compression_ratio(const std::string& text);

// The program's full JSON output ("-ojf") as a Transcript: token times moved by the gap that
// voice detection cut out, words made of a blank-led token and the tokens glued to it (every
// CJK token a word of its own), scores from token probabilities, lines cut by split_sentences.
// Throws on JSON without the "offsets" fields it needs.
Transcript parse_whisper_cpp(const util::json& data);

// The program's argument list for one run, exactly in the program's expected order.
std::vector<std::string> whisper_cpp_args(const std::filesystem::path& exe, const std::filesystem::path& model,
                                          const std::filesystem::path& audio, const std::optional<std::string>& language,
                                          const std::filesystem::path& out, const EnginePlan& plan,
                                          const std::filesystem::path& vad, bool context);

// The installed program: the models folder's builds first (whisper_cpp_exe), then a build
// shipped beside the agent's own program (deps/whisper.cpp/<build>/whisper-cli).
std::optional<std::filesystem::path> find_whisper_cpp(const std::filesystem::path& models_dir);
// The folders searched for shipped builds, in order.
std::vector<std::filesystem::path> shipped_program_roots();

// The program's version line ("whisper.cpp version: 1.9.1"), read from `--version` within
// 30 s. Throws std::runtime_error when it does not start, ends badly or prints no version.
std::string whisper_cpp_version(const std::filesystem::path& exe);

// A pinned model-hub file: the cached copy when the hub cache in models_dir holds it (no
// space check, no download, no hashing), else a download at `revision` after a free-space
// check, verified by its SHA-256; a mismatch deletes the file and fails with "<name> failed
// its checksum; download it again". A file without a digest or repository without a revision
// is refused before any network use.
std::filesystem::path pinned_file(const std::filesystem::path& models_dir, const std::string& repo,
                                  const std::string& revision, const PinnedFile& pinned, const std::string& label,
                                  double min_free_gb);

// Watches a child for signs of life; kills it after `limit` seconds of silence.
class StallWatch {
 public:
  // `kill` stops the program; `exited` tells whether it already ended (then the watch ends
  // without firing). Both are called with the watch's lock held.
  StallWatch(double limit, std::function<void()> kill, std::function<bool()> exited);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  void alive();
  void stop();
  bool fired() const { return fired_; }
  std::mutex& lock() { return mutex_; }

 private:
  void loop();
  double limit_;
  std::function<void()> kill_;
  std::function<bool()> exited_;
  std::atomic<double> last_;
  std::atomic<bool> fired_{false};
  util::Event done_;
  std::mutex mutex_;
  std::thread thread_;
};

struct WhisperCppOptions {
  // The model and voice-detector files; none: pinned_file from the model hub.
  std::function<std::filesystem::path(const PinnedFile& pinned, const std::string& repo, const std::string& revision,
                                      const std::string& label)>
      fetch;
  std::optional<std::filesystem::path> program;  // none: `find`
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> find = find_whisper_cpp;
  double stall_sec = STALL_SEC;
};

class WhisperCppEngine : public SpeechEngine {
 public:
  // Finds the program ("whisper.cpp isn't installed" when there is none), then fetches the
  // plan's model file and the voice detector, in that order.
  WhisperCppEngine(const EnginePlan& plan, const std::filesystem::path& models_dir, double min_free_gb,
                   WhisperCppOptions options = {});

  Transcript run(const std::filesystem::path& audio, const std::optional<std::string>& language,
                 const ProgressFn& progress, bool context = true) override;

  const std::filesystem::path& exe() const { return exe_; }
  const std::filesystem::path& model() const { return model_; }
  const std::filesystem::path& vad() const { return vad_; }

 private:
  std::filesystem::path exe_;
  EnginePlan plan_;
  std::filesystem::path model_;
  std::filesystem::path vad_;
  double stall_sec_;
};

}  // namespace reelkit::speech
