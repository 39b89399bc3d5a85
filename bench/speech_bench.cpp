// Transcribes 60 s of audio with whisper.cpp's program and the tiny generated model, through
// the transcriber (engine run, keep filter, loop repair). The model is meaningless, so the
// figures measure our overhead around the program, not recognition quality:
//   rtf           seconds of transcription per second of audio (lower is faster)
//   child_peak_mb peak resident memory of the program
//   self_peak_mb  peak resident memory of this process (the agent's side)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>

#include "bench/support/clips.h"
#include "reelkit/speech/transcriber.h"
#include "reelkit/speech/whisper_cpp.h"
#include "reelkit/util/process.h"

namespace fs = std::filesystem;
using namespace reelkit;

namespace {

struct Fixture {
  fs::path dir;
  fs::path program;
  Fixture() {
    char tmpl[] = "/tmp/rk-speech-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    auto found = speech::find_whisper_cpp(dir);
    if (!found) throw std::runtime_error("whisper-cli is not built: run scripts/setup");
    program = *found;
    auto m = util::run_process({"python3", std::string(RK_SOURCE_DIR) + "/scripts/make_test_whisper_model.py",
                                dir.string()},
                               {.timeout_s = 120});
    if (m.exit_code != 0) throw std::runtime_error(m.err);
    bench::make_media({"-f", "lavfi", "-i", "anoisesrc=d=60:c=pink:a=0.3", "-ar", "16000", "-ac", "1", "-c:a",
                       "pcm_s16le"},
                      dir / "a.wav", 120);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

double peak_mb(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_Transcribe60s(benchmark::State& state) {
  static Fixture f;
  Settings settings;
  settings.data_dir = f.dir;
  settings.model_idle_unload_sec = 0;
  speech::TranscriberOptions o;
  o.factory = [](const speech::EnginePlan& plan, const fs::path& models, double free_gb) {
    speech::WhisperCppOptions w;
    w.program = f.program;
    w.fetch = [](const speech::PinnedFile& pinned, const std::string&, const std::string&, const std::string&) {
      return f.dir / (pinned.name == speech::VAD_FILE.name ? "ggml-vad-test.bin" : "ggml-tiny-test.bin");
    };
    return std::make_unique<speech::WhisperCppEngine>(plan, models, free_gb, w);
  };
  speech::WhisperTranscriber t(settings, speech::EnginePlan{"whisper.cpp", "cpu", "tiny", 4, "q8_0", 1, 8, 1},
                               std::nullopt, false, o);
  double seconds = 0;
  size_t lines = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = t.transcribe(f.dir / "a.wav", std::string("en"));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    lines += r.segments.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rtf"] = seconds / state.iterations() / 60.0;
  state.counters["lines"] = static_cast<double>(lines) / state.iterations();
  state.counters["child_peak_mb"] = peak_mb(RUSAGE_CHILDREN);
  state.counters["self_peak_mb"] = peak_mb(RUSAGE_SELF);
}
BENCHMARK(BM_Transcribe60s)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
