// The speech transcriber: the agent's one speech-to-text provider. It owns one speech engine
// (engine.h) chosen by an EnginePlan, loads it lazily on the first transcription, runs one
// engine run at a time, unloads it when idle (the "whisper-reaper" thread) or on demand,
// transcribes a file again on the CPU when whisper.cpp's program fails, filters the lines
// (keep_segment) and transcribes again the stretches where recognition looped (unloop).
//
// Ownership: the transcriber owns its engines and its reaper thread; the caller owns the
// transcriber (the scan model registry keeps one per scan runner; the `transcribe` command
// makes its own). Destroying it closes it.
// Thread safety: every public call may come from any thread. One lock (not reentrant) covers
// every load, engine run and unload; the keep filter and loop repair run outside it. The
// progress callback runs on the caller's thread with the lock held: it must not call back into
// the same transcriber, and throwing from it is how a run is stopped.
// unload and close never wait without bound: while a run holds the lock (a scan paused inside
// its progress callback can hold it indefinitely) they wait at most `unload_wait_s`, then leave
// the unload to the end of that run. An engine is never freed during a run.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/host/system.h"
#include "reelkit/models/base.h"
#include "reelkit/models/loads_ahead.h"
#include "reelkit/settings/settings.h"
#include "reelkit/speech/engine.h"
#include "reelkit/speech/whisper_plan.h"
#include "reelkit/util/threads.h"

namespace reelkit::speech {

// Seams for tests; the defaults are the real ones.
struct TranscriberOptions {
  EngineFactory factory;                   // builds engines; none: make_engine
  std::function<Hardware()> hardware;      // for the CPU fall-back plan; none: detect_hardware
  double reaper_interval_s = 30.0;         // how often the reaper looks at the idle time
  double unload_wait_s = 5.0;              // longest wait of unload/close for a run in progress
  // Free-space check before a first CTranslate2 download; none: storage's ensure_free.
  std::function<void(const std::filesystem::path&, int64_t, double, const std::string&)> ensure_free;
};

// Loop repair with its failures: the stretches ([start, end) seconds, margins included) that
// could not be transcribed again keep their old lines, and are listed so that the caller does
// not record them as repaired.
struct UnloopOutcome {
  std::vector<TranscriptSegment> segments;
  std::vector<std::pair<double, double>> failed;
};

// A transcription with the stretches whose loop repair failed.
struct CheckedTranscript {
  Transcript transcript;
  std::vector<std::pair<double, double>> failed_stretches;
};

class WhisperTranscriber : public models::Transcriber,
                           public models::Unloadable,
                           public models::Closable,
                           public models::LoadsAhead {
 public:
  // `model` (the user's preference: none, "auto" or an id) and `fast` matter only when no plan
  // is given. Loads nothing; starts the reaper when model_idle_unload_sec > 0.
  explicit WhisperTranscriber(const Settings& settings, std::optional<EnginePlan> plan = std::nullopt,
                              const std::optional<std::string>& model = std::nullopt, bool fast = false,
                              TranscriberOptions options = {});
  ~WhisperTranscriber() override;
  WhisperTranscriber(const WhisperTranscriber&) = delete;
  WhisperTranscriber& operator=(const WhisperTranscriber&) = delete;

  // The engine, device, model and tuning; fixed for the object's life.
  const EnginePlan& plan() const { return plan_; }
  // The plan's engine and model joined by ":"; still the planned one after a CPU fall-back.
  std::string model_id() const override { return plan_.model_id(); }

  // The whole file: one filtered run, then loop repair. Blocks until done.
  Transcript transcribe(const std::filesystem::path& audio_path,
                        const std::optional<std::string>& language = std::nullopt,
                        const models::ProgressFn& progress = nullptr) override;

  // The segments with every looping stretch transcribed again (without previous-text
  // context), repeats dropped within each stretch, everything else as it was. A stretch that
  // cannot be transcribed again keeps its old lines (repeats dropped) and logs a warning.
  // Slices are cut into the settings' cache folder under unique names beginning "asr-" (the
  // agent's start-up removes leftovers), never beside the user's file, and deleted after each
  // stretch.
  std::vector<TranscriptSegment> unloop(const std::filesystem::path& audio_path,
                                        const std::optional<std::string>& language,
                                        const std::vector<TranscriptSegment>& segments);

  // The same, reporting the stretches that could not be transcribed again.
  UnloopOutcome unloop_checked(const std::filesystem::path& audio_path, const std::optional<std::string>& language,
                               const std::vector<TranscriptSegment>& segments);
  CheckedTranscript transcribe_checked(const std::filesystem::path& audio_path,
                                       const std::optional<std::string>& language = std::nullopt,
                                       const models::ProgressFn& progress = nullptr);

  // One filtered engine run without loop repair (context: whisper.cpp's previous text).
  Transcript run_once(const std::filesystem::path& audio_path, const std::optional<std::string>& language,
                      const models::ProgressFn& progress, bool context = true);

  // Loads the planned engine now (finding or downloading its model), as the next transcription
  // would; waits while a run holds the lock. Counts as a use, so the reaper leaves it loaded.
  void load_ahead() override;

  // Frees the engines now, or at the end of the run in progress (see above).
  void unload() override;
  // The reaper's check: unloads when idle longer than `older_than` (none: the setting's idle
  // time), never waiting for the lock.
  void unload_idle(std::optional<double> older_than = std::nullopt) override;
  // Ends the reaper, then unloads. The transcriber stays usable (the next run loads again).
  void close() override;

  bool loaded() const;
  bool fallback_loaded() const;

 private:
  using Clock = std::chrono::steady_clock;
  SpeechEngine& load_locked();
  SpeechEngine& cpu_fallback_locked();
  void check_space_for_download();
  void drop_engines_locked();
  void reaper_loop();
  double now() const;

  EnginePlan plan_;
  std::filesystem::path models_dir_;
  std::filesystem::path cache_dir_;
  double min_free_gb_;
  double idle_unload_sec_;
  TranscriberOptions options_;

  mutable std::timed_mutex lock_;
  std::unique_ptr<SpeechEngine> engine_;
  std::unique_ptr<SpeechEngine> fallback_;
  std::atomic<bool> has_engine_{false};
  std::atomic<double> last_used_{0.0};
  std::atomic<bool> unload_pending_{false};
  util::Event stop_;
  std::thread reaper_;
};

}  // namespace reelkit::speech
