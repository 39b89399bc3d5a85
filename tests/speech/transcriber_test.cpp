#include "reelkit/speech/transcriber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "reelkit/settings/storage.h"
#include "reelkit/speech/wav.h"
#include "tests/speech/speech_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace reelkit::speech {
namespace {

namespace fs = std::filesystem;
using models::TranscriptSegment;

TranscriptSegment seg(double start, double end, const std::string& text) {
  TranscriptSegment s;
  s.start_sec = start;
  s.end_sec = end;
  s.text = text;
  return s;
}

// What the stand-in engines did, shared with the test.
struct Log {
  // Engines may run on several test threads at once, so they and the factory change the lists and
  // the count under this lock.
  std::mutex mutex;
  std::vector<std::string> built;     // engine:model of every engine built
  std::vector<std::string> runs;      // engine + " " + audio file name + (context ? "" : " -mc")
  int destroyed = 0;
};

// Engines keep a pointer to this, so a change also reaches engines already built. A callback left
// unset throws std::bad_function_call when an engine reaches it.
struct Behaviour {
  std::function<Transcript(const fs::path&, bool context)> whisper_cpp;  // the planned engine
  std::function<Transcript(const fs::path&)> cpu;                         // the CPU fall-back
  bool fail_build = false;
  // A run that waits until released (a scan paused inside progress).
  std::shared_ptr<std::promise<void>> entered;
  // Must be set whenever entered is, since waiting on a default-made shared_future is undefined.
  std::shared_future<void> release;
};

class StandInEngine : public SpeechEngine {
 public:
  // The engine owns neither pointer. Both point at fixture members, which outlive the transcribers
  // because those are locals of the test bodies.
  StandInEngine(std::string kind, Log* log, Behaviour* b) : kind_(std::move(kind)), log_(log), b_(b) {}
  ~StandInEngine() override {
    std::lock_guard g(log_->mutex);
    ++log_->destroyed;
  }
  Transcript run(const fs::path& audio, const std::optional<std::string>&, const ProgressFn& progress,
                 bool context) override {
    {
      // The block ends the lock before the pause below; a paused run that held it would block any
      // other engine that wants to log.
      std::lock_guard g(log_->mutex);
      log_->runs.push_back(kind_ + " " + audio.filename().string() + (context ? "" : " -mc"));
    }
    if (b_->entered) {
      // Moving the pointer out makes the pause happen once: later runs find entered null and go
      // straight on. A second set_value on the same promise would throw.
      auto entered = std::move(b_->entered);
      entered->set_value();
      b_->release.wait();
    }
    if (progress) progress(0.5);
    // Any other name, such as "other" in the free-space test, is answered by the whisper_cpp
    // callback.
    if (kind_ == "faster-whisper") return b_->cpu(audio);
    return b_->whisper_cpp(audio, context);
  }

 private:
  std::string kind_;
  Log* log_;
  Behaviour* b_;
};

// Inside reelkit::speech the bare name testing means reelkit::speech::testing, so GoogleTest needs
// the leading colons here and the shared helpers are written reelkit::testing.
class TranscriberTest : public ::testing::Test {
 protected:
  Settings settings(int idle = 0) {
    Settings s;
    s.data_dir = dir_.root();
    s.storage_dir = dir_.root();
    s.model_idle_unload_sec = idle;
    return s;
  }
  TranscriberOptions options() {
    TranscriberOptions o;
    o.factory = [this](const EnginePlan& plan, const fs::path&, double) -> std::unique_ptr<SpeechEngine> {
      {
        std::lock_guard g(log_.mutex);
        // Logged before the possible throw below, so failed builds are counted as well.
        log_.built.push_back(plan.engine + ":" + plan.model + ":" + plan.device + ":" + plan.compute_type + ":" +
                             std::to_string(plan.threads));
      }
      if (b_.fail_build) throw std::runtime_error("whisper.cpp isn't installed");
      return std::make_unique<StandInEngine>(plan.engine, &log_, &b_);
    };
    o.hardware = [] { return Hardware{6, 16.0, false, false}; };
    // Records the request and never refuses it, so a test sees whether a check was made and for
    // how many bytes.
    o.ensure_free = [this](const fs::path&, int64_t needed, double, const std::string& what) {
      space_checks_.push_back(what + " " + std::to_string(needed));
    };
    o.reaper_interval_s = 0.05;
    // Limits how long close waits for an engine in use. The paused-run test sits through this time
    // in full.
    o.unload_wait_s = 0.2;
    return o;
  }
  const EnginePlan plan_{"whisper.cpp", "vulkan", "small", 4, "q8_0", 1, 8, 1};
  reelkit::testing::Scratch dir_{"rk-transcriber"};
  Log log_;
  Behaviour b_;
  std::vector<std::string> space_checks_;
};

Transcript lines(std::vector<TranscriptSegment> s) { return Transcript(std::string("en"), std::move(s)); }

TEST_F(TranscriberTest, LoadsLazilyFiltersAndKeepsTheEngine) {
  b_.whisper_cpp = [](const fs::path&, bool) {
    // Four lines go in and two come out: the blank one is dropped, and so is this stock phrase
    // with its no-speech probability of 0.5.
    auto phantom = seg(3, 4, "Thanks for watching!");
    phantom.no_speech_prob = 0.5;
    return lines({seg(0, 1, "Hello."), seg(1, 2, "  "), phantom, seg(5, 6, "Bye now.")});
  };
  reelkit::testing::LogCapture logs("reelkit.providers.whisper");
  WhisperTranscriber t(settings(), plan_, std::nullopt, false, options());
  EXPECT_FALSE(t.loaded());
  EXPECT_EQ(t.model_id(), "whisper.cpp:small");
  std::vector<double> progress;
  Transcript r = t.transcribe(dir_ / "a.wav", std::nullopt, [&](double f) { progress.push_back(f); });
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].text, "Hello.");
  EXPECT_EQ(r.segments[1].text, "Bye now.");
  EXPECT_EQ(progress, std::vector<double>{0.5});
  EXPECT_TRUE(t.loaded());
  t.transcribe(dir_ / "b.wav");
  EXPECT_EQ(log_.built.size(), 1u);  // loaded once, kept for every later file
  EXPECT_TRUE(space_checks_.empty());  // whisper.cpp checks its own downloads
  // The log names the module as the log's readers know it.
  ASSERT_FALSE(logs.texts().empty());
  EXPECT_EQ(logs.texts()[0].rfind("loading whisper.cpp:small", 0), 0u) << logs.texts()[0];
}

TEST_F(TranscriberTest, FallbackOnWhisperCppFailureIsUsedAndReused) {
  int failures = 0;
  b_.whisper_cpp = [&](const fs::path& audio, bool) -> Transcript {
    if (audio.filename() != "good.wav") {
      ++failures;
      throw WhisperCppFailed("whisper.cpp failed (1): boom");
    }
    return lines({seg(0, 1, "From whisper.cpp.")});
  };
  b_.cpu = [](const fs::path&) { return lines({seg(0, 1, "From the CPU.")}); };
  WhisperTranscriber t(settings(), plan_, std::nullopt, false, options());
  EXPECT_EQ(t.transcribe(dir_ / "bad1.wav").segments.at(0).text, "From the CPU.");
  EXPECT_EQ(t.transcribe(dir_ / "good.wav").segments.at(0).text, "From whisper.cpp.");
  EXPECT_EQ(t.transcribe(dir_ / "bad2.wav").segments.at(0).text, "From the CPU.");
  EXPECT_EQ(failures, 2);
  // The planned engine and one CPU engine (auto_model for 16 GB, int8, half of 6 cores): built once.
  EXPECT_EQ(log_.built, (std::vector<std::string>{"whisper.cpp:small:vulkan:q8_0:4",
                                                  "faster-whisper:small:cpu:int8:3"}));
  EXPECT_EQ(log_.runs, (std::vector<std::string>{"whisper.cpp bad1.wav", "faster-whisper bad1.wav",
                                                 "whisper.cpp good.wav", "whisper.cpp bad2.wav",
                                                 "faster-whisper bad2.wav"}));
  // The id stays that of the planned engine, although the last file was answered by the CPU
  // engine.
  EXPECT_EQ(t.model_id(), "whisper.cpp:small");
  EXPECT_TRUE(t.fallback_loaded());
}

TEST_F(TranscriberTest, OtherErrorsPassAndKeepTheEngine) {
  b_.whisper_cpp = [](const fs::path&, bool) -> Transcript { throw std::runtime_error("cancelled"); };
  WhisperTranscriber t(settings(), plan_, std::nullopt, false, options());
  EXPECT_THROW(t.transcribe(dir_ / "a.wav"), std::runtime_error);
  EXPECT_TRUE(t.loaded());
  EXPECT_EQ(log_.built.size(), 1u);  // no fall-back for anything but WhisperCppFailed

  b_.fail_build = true;
  WhisperTranscriber t2(settings(), plan_, std::nullopt, false, options());
  EXPECT_THROW(t2.transcribe(dir_ / "a.wav"), std::runtime_error);
  EXPECT_FALSE(t2.loaded());
  EXPECT_THROW(t2.transcribe(dir_ / "a.wav"), std::runtime_error);
  // One build by t and two failed ones by t2: a failed load leaves nothing behind that a later run
  // could reuse.
  EXPECT_EQ(log_.built.size(), 3u);  // each run tries the whole load again
}

TEST_F(TranscriberTest, EngineNotInBuildFailsTheTranscriptionWithItsSentence) {
  // No options are passed, so the default factory is asked for the engine. The expected sentence
  // holds for a build without CTranslate2.
  WhisperTranscriber t(settings(), EnginePlan{"faster-whisper", "cpu", "tiny", 2, "int8", 1, 4, 1});
  reelkit::testing::write_text(dir_ / "a.wav", "");
  try {
    t.transcribe(dir_ / "a.wav");
    // FAIL returns from the test and throws nothing, so the handler below can't swallow it.
    FAIL();
  } catch (const EngineNotInBuild& e) {
    EXPECT_STREQ(e.what(), "CTranslate2 is not in this build");
  }
  EXPECT_FALSE(t.loaded());
}

TEST_F(TranscriberTest, FreeSpaceCheckBeforeAFirstCTranslate2Download) {
  b_.cpu = [](const fs::path&) { return lines({}); };
  // Both callbacks are needed, as the plan named "other" at the end is not answered by the CPU
  // one.
  b_.whisper_cpp = [](const fs::path&, bool) { return lines({}); };
  const EnginePlan fw{"faster-whisper", "cpu", "small", 2, "int8", 1, 4, 1};
  {
    WhisperTranscriber t(settings(), fw, std::nullopt, false, options());
    t.transcribe(dir_ / "a.wav");
  }
  // The size is 484 MiB written in bytes, 507510784. Comparing the whole list also shows that the
  // check ran once.
  EXPECT_EQ(space_checks_, std::vector<std::string>{"downloading the Small model " + std::to_string(484LL << 20)});
  space_checks_.clear();
  // An empty folder of this name is enough to count as downloaded; its contents play no part in
  // the check.
  fs::create_directories(dir_ / "models" / "models--Systran--faster-whisper-small");
  {
    WhisperTranscriber t(settings(), fw, std::nullopt, false, options());
    t.transcribe(dir_ / "a.wav");
  }
  EXPECT_TRUE(space_checks_.empty());
  // Neither a large-v2 model nor an engine of another name leads to a free-space request, even
  // though nothing is downloaded for them.
  for (const EnginePlan& p : {EnginePlan{"faster-whisper", "cpu", "large-v2", 2, "int8", 1, 4, 1},
                              EnginePlan{"other", "cpu", "tiny", 2, "int8", 1, 4, 1}}) {
    WhisperTranscriber t(settings(), p, std::nullopt, false, options());
    t.transcribe(dir_ / "a.wav");
  }
  EXPECT_TRUE(space_checks_.empty());
}

TEST_F(TranscriberTest, UnloadCloseAndReaper) {
  b_.whisper_cpp = [](const fs::path&, bool) { return lines({seg(0, 1, "Hi.")}); };
  {
    WhisperTranscriber t(settings(0), plan_, std::nullopt, false, options());
    t.unload();  // nothing loaded: nothing happens
    t.transcribe(dir_ / "a.wav");
    // Four reaper intervals of 50 ms, long enough for a reaper to have acted if there were one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(t.loaded());  // idle unloading off: no reaper
    t.close();
    EXPECT_FALSE(t.loaded());
    t.close();
    t.transcribe(dir_ / "a.wav");  // usable after close: loads again
    EXPECT_TRUE(t.loaded());
  }
  // One build for the first run and one after close; the unload before loading and the second
  // close built nothing.
  EXPECT_EQ(log_.built.size(), 2u);
  // Idle unloading: unload_idle is what the reaper calls; idle must exceed the limit.
  WhisperTranscriber t(settings(3600), plan_, std::nullopt, false, options());
  t.transcribe(dir_ / "a.wav");
  // The engine has been idle for a moment only, far below 3600 s, so it stays. With a limit of 0.0
  // the same moment is already too long.
  t.unload_idle(3600.0);
  EXPECT_TRUE(t.loaded());
  t.unload_idle(0.0);
  EXPECT_FALSE(t.loaded());
}

TEST_F(TranscriberTest, ReaperUnloadsAfterAShortIdle) {
  b_.whisper_cpp = [](const fs::path&, bool) { return lines({}); };
  // With a limit of 1 s the engine must still be there right after the run, and go later without a
  // call from the test.
  WhisperTranscriber t(settings(1), plan_, std::nullopt, false, options());
  t.transcribe(dir_ / "a.wav");
  EXPECT_TRUE(t.loaded());
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return !t.loaded(); }));
  t.close();
}

TEST_F(TranscriberTest, UnloadDuringAPausedRunDoesNotWaitAndHappensWhenTheRunEnds) {
  b_.whisper_cpp = [](const fs::path&, bool) { return lines({seg(0, 1, "Hi.")}); };
  auto entered = std::make_shared<std::promise<void>>();
  // The future is taken before the promise is handed over, because the engine moves the promise
  // out and destroys it when its run ends.
  auto entered_future = entered->get_future();
  std::promise<void> release;
  b_.entered = entered;
  b_.release = release.get_future().share();
  WhisperTranscriber t(settings(1), plan_, std::nullopt, false, options());
  auto run = std::async(std::launch::async, [&] { return t.transcribe(dir_ / "a.wav"); });
  // Until this returns the run may not have reached the engine, and the unload calls below could
  // find nothing loaded.
  entered_future.wait();
  t.unload_idle(0.0);  // the reaper never waits and never frees a running engine
  EXPECT_TRUE(t.loaded());
  t.close();  // returns after its bounded wait, the engine still in use
  EXPECT_TRUE(t.loaded());
  EXPECT_EQ(log_.destroyed, 0);
  release.set_value();
  EXPECT_EQ(run.get().segments.size(), 1u);
  // No further call is made after the release: close left its request behind, and the run carried
  // it out before transcribe returned.
  EXPECT_FALSE(t.loaded());  // the asked-for unload happened as the run ended
  EXPECT_EQ(log_.destroyed, 1);
}

TEST_F(TranscriberTest, UnloopTranscribesLoopingStretchesAgainInTheCacheFolder) {
  std::vector<TranscriptSegment> first;
  first.push_back(seg(0.4, 2.0, "Before."));
  // Six alternating lines cover 10.0 to 16.0 s and form the loop; the lines before and after it
  // must come through untouched.
  for (int i = 0; i < 6; ++i) first.push_back(seg(10.0 + i, 11.0 + i, i % 2 ? "No, no." : "Stop!"));
  first.push_back(seg(20.0, 21.0, "After."));
  std::vector<std::string> slices;
  b_.whisper_cpp = [&](const fs::path& audio, bool context) -> Transcript {
    // The first pass runs with context and the repeat without, so the flag tells the callback
    // which one it is answering.
    if (context) return lines(first);
    slices.push_back(audio.string());
    EXPECT_TRUE(fs::exists(audio));
    // The slice starts at 9.0 s (1 s of margin) and is 8 s long.
    EXPECT_EQ(read_wav_layout(audio).frames, 8u * 16000u);
    // Times count from the start of the slice, so 1.0 s becomes 9.0 + 1.0 = 10.0 s and 4.0 s
    // becomes 13.0 s. "Stop." repeats "Stop!" apart from its punctuation and is dropped.
    return lines({seg(1.0, 2.0, "Stop!"), seg(2.0, 3.0, "Stop."), seg(3.0, 4.0, "Please, no.")});
  };
  // Real audio is needed here because the slice is cut from it; 30 s reaches well past the end of
  // the slice at 17.0 s.
  testing::write_wav(dir_ / "take07.wav", std::vector<int16_t>(16000 * 30, 0));
  WhisperTranscriber t(settings(), plan_, std::nullopt, false, options());
  Transcript r = t.transcribe(dir_ / "take07.wav");
  std::vector<std::string> texts;
  for (const auto& s : r.segments) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Before.", "Stop!", "Please, no.", "After."}));
  EXPECT_DOUBLE_EQ(r.segments[1].start_sec, 10.0);
  EXPECT_DOUBLE_EQ(r.segments[2].end_sec, 13.0);
  ASSERT_EQ(slices.size(), 1u);
  const fs::path slice(slices[0]);
  EXPECT_EQ(slice.parent_path(), Settings(settings()).cache_dir());
  // The name carries the stem of the audio file and the second where the slice starts. The slice
  // must be gone once transcribe returns.
  EXPECT_EQ(slice.filename().string().rfind("asr-take07-9-", 0), 0u) << slice;
  EXPECT_FALSE(fs::exists(slice));
  EXPECT_EQ(log_.runs.back(), "whisper.cpp " + slice.filename().string() + " -mc");
  EXPECT_TRUE(t.transcribe_checked(dir_ / "take07.wav").failed_stretches.empty());
}

TEST_F(TranscriberTest, AStretchThatFailsAgainKeepsItsLinesWithoutRepeats) {
  std::vector<TranscriptSegment> first;
  for (int i = 0; i < 6; ++i) first.push_back(seg(0.4 + i, 1.4 + i, i % 2 ? "B" : "A"));
  WhisperTranscriber t(settings(), plan_, std::nullopt, false, options());
  // The audio is missing: cutting fails, the stretch keeps its lines, repeats dropped.
  auto out = t.unloop(dir_ / "missing.wav", std::nullopt, first);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "A");
  EXPECT_EQ(out[1].text, "B");
  // Cutting comes before the engine run, so a failed cut never gets as far as an engine.
  EXPECT_TRUE(log_.runs.empty());
  // The failure is reported, margins included, so the stretch is not recorded as repaired.
  UnloopOutcome checked = t.unloop_checked(dir_ / "missing.wav", std::nullopt, first);
  EXPECT_EQ(checked.segments.size(), 2u);
  ASSERT_EQ(checked.failed.size(), 1u);
  // The loop spans 0.4 to 6.4 s. A margin of 1 s on both sides gives -0.6, clamped to 0.0, and
  // 7.4.
  EXPECT_DOUBLE_EQ(checked.failed[0].first, 0.0);
  EXPECT_DOUBLE_EQ(checked.failed[0].second, 7.4);
  // Without loops the list comes back as it was and no audio is read.
  auto same = t.unloop(dir_ / "missing.wav", std::nullopt, {seg(0, 1, "x"), seg(1, 2, "y")});
  EXPECT_EQ(same.size(), 2u);
  EXPECT_TRUE(t.unloop(dir_ / "missing.wav", std::nullopt, {}).empty());
}

}  // namespace
}  // namespace reelkit::speech

namespace reelkit::speech {
namespace {

TEST_F(TranscriberTest, OneEngineRunAtATimeAcrossThreads) {
  // inside counts the engine runs in progress and most keeps the highest count seen; both are
  // atomic because the callback would run on several threads if the transcriber let it.
  std::atomic<int> inside{0}, most{0};
  b_.whisper_cpp = [&](const fs::path&, bool) {
    int now = ++inside;
    int seen = most.load();
    // A failed exchange reloads seen, so the loop ends once most holds at least this run's count.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holds the run open long enough for another thread to overlap it if runs were not kept apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    return lines({seg(0, 1, "Hi.")});
  };
  WhisperTranscriber t(settings(), plan_, std::nullopt, false, options());
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) EXPECT_EQ(t.transcribe(dir_ / "a.wav").segments.size(), 1u);
    });
  // Unloading between runs may force new builds, so the number of builds isn't checked; the 6 x 5
  // = 30 runs must still all succeed.
  for (int i = 0; i < 3; ++i) t.unload();
  for (auto& th : threads) th.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(log_.runs.size(), 30u);
}

}  // namespace
}  // namespace reelkit::speech
