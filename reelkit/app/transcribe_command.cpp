#include "reelkit/app/transcribe_command.h"

#include <CLI/CLI.hpp>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "reelkit/host/system.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/media/wavmeta.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/speech/transcriber.h"
#include "reelkit/util/log.h"

namespace reelkit::cli {

namespace fs = std::filesystem;

namespace {

std::string fixed(double value, int width, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, value);
  return buf;
}

class SpeechCommandTranscriber : public CommandTranscriber {
 public:
  SpeechCommandTranscriber(const Settings& settings, const std::optional<std::string>& model)
      : t_(settings, std::nullopt, model, false) {}
  std::string model_id() const override { return t_.model_id(); }
  std::string device() const override { return t_.plan().device; }
  int threads() const override { return t_.plan().threads; }
  models::Transcript transcribe(const fs::path& wav, const std::optional<std::string>& language) override {
    return t_.transcribe(wav, language);
  }
  void close() override { t_.close(); }

 private:
  speech::WhisperTranscriber t_;
};

// A folder of its own under the system's temporary folder, removed with its contents.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "rk-transcribe-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder in " + fs::temp_directory_path().string());
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The stream to transcribe until the dialogue layer's audio choice is wired in: the default
// audio stream, else the first, as a mono downmix.
std::optional<ChosenAudio> first_audio(const fs::path&, const media::ProbeResult& probed, const Settings&) {
  if (probed.audio_streams.empty()) return std::nullopt;
  for (const media::AudioStream& s : probed.audio_streams)
    if (s.default_) return ChosenAudio{s.index, std::nullopt, "default stream, downmix"};
  return ChosenAudio{probed.audio_streams.front().index, std::nullopt, "first stream, downmix"};
}

void extract_16k(const fs::path& file, const ChosenAudio& choice, const fs::path& dest, const Settings& settings) {
  std::vector<std::string> cmd = {settings.ffmpeg_path, "-hide_banner", "-nostdin", "-y"};
  for (const std::string& a : media::input_args(file.string())) cmd.push_back(a);
  cmd.insert(cmd.end(), {"-map", "0:" + std::to_string(choice.stream_index), "-vn"});
  if (choice.channel) cmd.insert(cmd.end(), {"-af", "pan=mono|c0=c" + std::to_string(*choice.channel)});
  cmd.insert(cmd.end(), {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", dest.string()});
  media::run(cmd, 3600);
}

}  // namespace

TranscribeTools TranscribeTools::system() {
  TranscribeTools t;
  t.probe = [](const fs::path& file, const Settings& s) { return media::probe(file.string(), s.ffprobe_path); };
  t.choose = first_audio;
  t.extract = extract_16k;
  t.transcriber = [](const Settings& s, const std::optional<std::string>& model) {
    return std::make_unique<SpeechCommandTranscriber>(s, model);
  };
  return t;
}

int transcribe_file(const TranscribeArgs& args, const Settings& settings, const TranscribeTools& tools,
                    std::ostream& out, std::ostream& err) {
  if (settings.low_priority) lower_process_priority();
  const media::ProbeResult probed = tools.probe(args.file, settings);
  const std::optional<ChosenAudio> choice = tools.choose(args.file, probed, settings);
  if (!choice) {
    err << "no audio streams\n";
    return 1;
  }
  std::optional<std::string> model = args.model;
  if (!model || model->empty()) model = PreferenceStore(settings.prefs_path()).load().whisper_model;
  std::unique_ptr<CommandTranscriber> transcriber = tools.transcriber(settings, model);
  out << "audio: stream " << choice->stream_index << ", " << choice->reason << "; model: " << transcriber->model_id()
      << " on " << transcriber->device() << " (" << transcriber->threads() << " threads)\n";
  out.flush();

  std::optional<models::Transcript> transcript;
  double elapsed = 0.0;
  {
    TempFolder folder;
    const fs::path wav = folder.path / "a.wav";
    tools.extract(args.file, *choice, wav, settings);
    const auto start = std::chrono::steady_clock::now();
    transcript.emplace(transcriber->transcribe(wav, settings.whisper_language));
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  for (const models::TranscriptSegment& s : transcript->segments)
    out << "[" << fixed(s.start_sec, 7, 2) << " - " << fixed(s.end_sec, 7, 2) << "] " << s.text << "\n";
  out << "language " << transcript->language.value_or("None") << "; " << fixed(elapsed, 0, 1)
      << "s (includes model load)";
  if (probed.duration_sec && *probed.duration_sec != 0.0 && elapsed > 0.0)
    out << ", " << fixed(*probed.duration_sec / elapsed, 0, 1) << "x real time";
  out << "\n";
  transcriber->close();
  return 0;
}

std::function<std::optional<int>()> add_transcribe_command(CLI::App& app) {
  auto args = std::make_shared<TranscribeArgs>();
  auto model = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand(
      "transcribe", "Transcribe one media file and print the result with timings (doesn't touch the index).");
  cmd->add_option("FILE", args->file)
      ->required()
      ->check(CLI::ExistingFile)
      ->transform([](std::string value) {
        std::error_code ec;
        auto full = fs::canonical(value, ec);
        return ec ? fs::absolute(value).string() : full.string();
      });
  cmd->add_option("--model", *model, "Model id (tiny, base, small, ...). Default: the saved preference, else the recommendation.");
  cmd->add_flag("-v,--verbose", args->verbose);
  return [cmd, args, model]() -> std::optional<int> {
    if (!*cmd) return std::nullopt;
    util::setup_logging(args->verbose);  // standard error only; installs the crash hooks
    if (!model->empty()) args->model = *model;
    return transcribe_file(*args, get_settings(), TranscribeTools::system(), std::cout, std::cerr);
  };
}

}  // namespace reelkit::cli
