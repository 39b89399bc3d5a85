/*
 * Runs speech recognition behind one timed lock and cleans up what comes out. A transcription goes
 * through run_once, which loads the engine if needed, runs it under lock_ and filters the lines
 * after releasing it. unloop_checked then cuts each looping stretch into a WAV slice and sends it
 * through run_once again, so the lock is taken anew for each stretch. The methods ending in
 * _locked expect the caller to hold lock_. The atomics last_used_, has_engine_ and unload_pending_
 * carry what the idle check and unload must know while a run holds it.
 */
#include "reelkit/speech/transcriber.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "reelkit/settings/storage.h"
#include "reelkit/speech/loops.h"
#include "reelkit/speech/segments.h"
#include "reelkit/speech/wav.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/log.h"

namespace reelkit::speech {

namespace fs = std::filesystem;

namespace {

util::Logger logger() { return util::get_logger("reelkit.providers.whisper"); }

}  // namespace

WhisperTranscriber::WhisperTranscriber(const Settings& settings, std::optional<EnginePlan> plan,
                                       const std::optional<std::string>& model, bool fast, TranscriberOptions options)
    : plan_(plan ? *plan : plan_engine(settings, std::nullopt, model, fast)),
      models_dir_(settings.models_dir()),
      cache_dir_(settings.cache_dir()),
      min_free_gb_(settings.min_free_gb),
      idle_unload_sec_(settings.model_idle_unload_sec),
      options_(std::move(options)) {
  // Empty hooks are filled once here, so later code can call them untested; calling an empty
  // std::function throws.
  if (!options_.factory) options_.factory = make_engine;
  if (!options_.hardware) options_.hardware = [] { return detect_hardware(); };
  if (!options_.ensure_free)
    options_.ensure_free = [](const fs::path& p, int64_t n, double reserve, const std::string& what) {
      ensure_free(p, n, reserve, what);
    };
  // Started last, when the members its loop reads are set. With an idle time of 0 or less there is
  // no thread, and an engine stays until a caller unloads it or the object is destroyed.
  if (idle_unload_sec_ > 0) reaper_ = util::start_thread("whisper-reaper", [this] { reaper_loop(); });
}

WhisperTranscriber::~WhisperTranscriber() {
  // The reaper is joined before anything is freed, since its loop uses these members.
  stop_.set();
  if (reaper_.joinable()) reaper_.join();
  // Destruction waits for a run in progress: its engine must outlive it.
  std::lock_guard guard(lock_);
  drop_engines_locked();
}

// Seconds on the steady clock, so a change of the system time can't make an engine look idle. Only
// differences between two values have a meaning.
double WhisperTranscriber::now() const {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Reads the atomic flag and not engine_, so it answers at once even while a long run holds the
// lock.
bool WhisperTranscriber::loaded() const { return has_engine_; }

// Doesn't wait: while another thread holds the lock the answer is false, even if the fall-back is
// loaded.
bool WhisperTranscriber::fallback_loaded() const {
  std::unique_lock guard(lock_, std::try_to_lock);
  return guard.owns_lock() ? fallback_ != nullptr : false;
}

void WhisperTranscriber::check_space_for_download() {
  if (plan_.engine != "faster-whisper") return;
  const ModelOption* option = nullptr;
  for (const ModelOption& o : WHISPER_MODELS)
    if (o.id == plan_.model) {
      option = &o;
      break;
    }
  // A model outside the table has no known size to ask for, so the check is skipped.
  if (!option) return;
  const std::string suffix = "faster-whisper-" + plan_.model;
  std::error_code ec;
  // With the error_code form an unreadable folder gives an empty loop, and the space check goes
  // ahead as if nothing were downloaded.
  for (const fs::directory_entry& e : fs::directory_iterator(models_dir_, ec)) {
    const std::string name = e.path().filename().string();
    // Compares the end of the name, so a prefix doesn't matter: for a model "small",
    // "x--faster-whisper-small" counts as present and "faster-whisper-small.en" doesn't.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) return;
  }
  // The shift turns units of 2^20 bytes into bytes: 500 becomes 524,288,000. The cast comes first
  // because a 32-bit int would overflow from 2048 on.
  options_.ensure_free(models_dir_, static_cast<int64_t>(option->download_mb) << 20, min_free_gb_,
                       "downloading the " + option->label + " model");
}

// If the space check or the factory throws, engine_ stays empty and has_engine_ false, so the next
// call starts over.
SpeechEngine& WhisperTranscriber::load_locked() {
  if (engine_) return *engine_;
  logger()->info("loading {} on {} ({}, {} threads)", plan_.model_id(), plan_.device, plan_.compute_type,
                 plan_.threads);
  fs::create_directories(models_dir_);
  check_space_for_download();
  engine_ = options_.factory(plan_, models_dir_, min_free_gb_);
  has_engine_ = true;
  return *engine_;
}

void WhisperTranscriber::load_ahead() {
  std::unique_lock guard(lock_);
  load_locked();
  // Without this stamp last_used_ could still be 0.0 or an old time, and the reaper's next look
  // would drop the engine just loaded.
  last_used_ = now();
}

// Built at the first failure and kept beside the planned engine for later ones. Fields not set
// here carry over from the plan, while the model is chosen anew for this hardware.
SpeechEngine& WhisperTranscriber::cpu_fallback_locked() {
  if (fallback_) return *fallback_;
  const Hardware hw = options_.hardware();
  EnginePlan cpu = plan_;
  cpu.engine = "faster-whisper";
  cpu.device = "cpu";
  cpu.model = auto_model(hw, "cpu");
  cpu.compute_type = "int8";
  cpu.beam_size = 1;
  // Integer division gives 4 threads for 8 cores, but 0 for a single core, which is raised to 1.
  cpu.threads = std::max(1, hw.cpu_cores / 2);
  fallback_ = options_.factory(cpu, models_dir_, min_free_gb_);
  return *fallback_;
}

void WhisperTranscriber::drop_engines_locked() {
  engine_.reset();
  fallback_.reset();
  has_engine_ = false;
  // Each way of unloading settles a waiting request; a flag left set would make the next run drop
  // its engine at the end.
  unload_pending_ = false;
}

Transcript WhisperTranscriber::run_once(const fs::path& audio_path, const std::optional<std::string>& language,
                                        const models::ProgressFn& progress, bool context) {
  std::optional<Transcript> result;
  {
    std::unique_lock guard(lock_);
    SpeechEngine& engine = load_locked();
    // Whatever happens below, the run counts as the engine's last use, and an unload asked
    // for while it ran happens now.
    struct AfterRun {
      WhisperTranscriber* self;
      // Declared after guard, so destroyed before it: the lock is still held here, also when the
      // run ends by an exception.
      ~AfterRun() {
        self->last_used_ = self->now();
        if (self->unload_pending_) {
          self->drop_engines_locked();
          logger()->info("unloaded {}", self->plan_.model_id());
        }
      }
    } after{this};
    // Only WhisperCppFailed leads to the CPU. Other exceptions, such as one thrown by the progress
    // callback to stop the run, go straight to the caller.
    try {
      result.emplace(engine.run(audio_path, language, progress, context));
    } catch (const WhisperCppFailed& e) {
      logger()->warn("{}; transcribing {} on the CPU instead", e.what(), audio_path.filename().string());
      SpeechEngine* fallback = nullptr;
      try {
        fallback = &cpu_fallback_locked();
      } catch (const EngineNotInBuild& absent) {
        // Without a CPU engine in the build, the program's own failure is what the caller
        // must see, not the missing fall-back alone.
        throw WhisperCppFailed(std::string(e.what()) + " (no CPU fall-back: " + absent.what() + ")");
      }
      result.emplace(fallback->run(audio_path, language, progress, context));
    }
  }
  // The result belongs to this call alone, so it is filtered without the lock and a waiting thread
  // can already start.
  std::vector<TranscriptSegment> kept;
  for (TranscriptSegment& s : result->segments)
    if (keep_segment(s)) kept.push_back(std::move(s));
  result->segments = std::move(kept);
  return std::move(*result);
}

Transcript WhisperTranscriber::transcribe(const fs::path& audio_path, const std::optional<std::string>& language,
                                          const models::ProgressFn& progress) {
  return transcribe_checked(audio_path, language, progress).transcript;
}

CheckedTranscript WhisperTranscriber::transcribe_checked(const fs::path& audio_path,
                                                         const std::optional<std::string>& language,
                                                         const models::ProgressFn& progress) {
  Transcript result = run_once(audio_path, language, progress, true);
  UnloopOutcome repaired = unloop_checked(audio_path, language, result.segments);
  result.segments = std::move(repaired.segments);
  return CheckedTranscript{std::move(result), std::move(repaired.failed)};
}

std::vector<TranscriptSegment> WhisperTranscriber::unloop(const fs::path& audio_path,
                                                          const std::optional<std::string>& language,
                                                          const std::vector<TranscriptSegment>& segments) {
  return unloop_checked(audio_path, language, segments).segments;
}

UnloopOutcome WhisperTranscriber::unloop_checked(const fs::path& audio_path, const std::optional<std::string>& language,
                                                 const std::vector<TranscriptSegment>& segments) {
  // Each span is a half-open index pair [i, j) into segments. The copying below needs them
  // non-empty, in ascending order and without overlap.
  const auto spans = loop_spans_of(segments);
  if (spans.empty()) return UnloopOutcome{segments, {}};
  UnloopOutcome outcome;
  std::vector<TranscriptSegment>& out = outcome.segments;
  size_t last = 0;
  for (auto [i, j] : spans) {
    out.insert(out.end(), segments.begin() + static_cast<long>(last), segments.begin() + static_cast<long>(i));
    const double start = std::max(0.0, segments[i].start_sec - LOOP_PAD_SEC);
    // May lie past the end of the file; wav_slice stops at the last frame.
    const double end = segments[j - 1].end_sec + LOOP_PAD_SEC;
    // A unique name in the cache folder: never beside the user's file, never shared by two
    // transcribers cutting the same stretch; "asr-" so start-up clears a crash's leftover.
    const fs::path piece = cache_dir_ / ("asr-" + audio_path.stem().string() + "-" +
                                         std::to_string(static_cast<long long>(std::trunc(start))) + "-" +
                                         util::token_urlsafe(6) + ".wav");
    std::vector<TranscriptSegment> replacement;
    try {
      fs::create_directories(cache_dir_);
      wav_slice(audio_path, start, end, piece);
      Transcript again = run_once(piece, language, nullptr, false);
      // Slice times count from 0: a line at 2.5 s in a slice cut at 60 s becomes 62.5 s.
      for (const TranscriptSegment& s : again.segments) replacement.push_back(shifted(s, start));
    } catch (const std::exception& e) {
      char what[64];
      std::snprintf(what, sizeof what, "%.0f-%.0f s", start, end);
      logger()->warn("couldn't transcribe {} of {} again: {}", what, audio_path.filename().string(), e.what());
      // assign discards new lines added before the exception, so a stretch never mixes old and new
      // ones.
      replacement.assign(segments.begin() + static_cast<long>(i), segments.begin() + static_cast<long>(j));
      outcome.failed.emplace_back(start, end);
    }
    std::error_code ec;
    // Reached after success and failure alike; the error_code form lets a piece that was never
    // written pass.
    fs::remove(piece, ec);
    for (TranscriptSegment& s : drop_repeats(replacement)) out.push_back(std::move(s));
    last = j;
  }
  out.insert(out.end(), segments.begin() + static_cast<long>(last), segments.end());
  logger()->info("{}: {} stretches that looped transcribed again ({} -> {} lines)", audio_path.filename().string(),
                 spans.size(), segments.size(), out.size());
  return outcome;
}

void WhisperTranscriber::unload() {
  std::unique_lock guard(lock_, std::defer_lock);
  if (!guard.try_lock_for(std::chrono::duration<double>(options_.unload_wait_s))) {
    // A load or run holds the lock (perhaps a scan paused inside it): it unloads when it ends.
    unload_pending_ = true;
    return;
  }
  // The fall-back is built only after engine_ and both are dropped together, so an empty engine_
  // means there is nothing to free.
  if (!engine_) return;
  drop_engines_locked();
  logger()->info("unloaded {}", plan_.model_id());
}

void WhisperTranscriber::unload_idle(std::optional<double> older_than) {
  const double limit = older_than.value_or(idle_unload_sec_);
  const double idle = now() - last_used_;
  // A first test on atomics alone, so a recently used engine costs no lock.
  if (!has_engine_ || !(idle > limit)) return;
  std::unique_lock guard(lock_, std::try_to_lock);
  // A lock held elsewhere means the engine is in use. engine_ is tested again because another
  // thread may have dropped it since the first test.
  if (!guard.owns_lock() || !engine_) return;
  drop_engines_locked();
  logger()->info("unloaded {} after {:.0f}s idle", plan_.model_id(), idle);
}

void WhisperTranscriber::close() {
  stop_.set();
  // A thread can't join itself, and after a first close there is nothing left to join.
  if (reaper_.joinable() && reaper_.get_id() != std::this_thread::get_id()) reaper_.join();
  unload();
}

void WhisperTranscriber::reaper_loop() {
  while (!stop_.wait_for(options_.reaper_interval_s)) {
    try {
      unload_idle();
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would end the whole program, so it is logged and
      // the loop goes on.
      logger()->warn("idle unload failed: {}", e.what());
    }
  }
}

}  // namespace reelkit::speech
