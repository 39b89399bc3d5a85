/*
 * Transcribes one media file from the command line and prints its timed lines. The registered
 * command hands its parsed arguments to transcribe_file, which probes the file, chooses an audio
 * stream, extracts it to a temporary WAV and runs the speech model on that. Those steps are
 * reached through TranscribeTools, a set of replaceable functions that system() fills with the
 * real ones. Results go to one stream and failure messages to another, and the exit code is 0 or
 * 1.
 */
#include "reelkit/app/transcribe_command.h"
#include "reelkit/ingest/stages/models.h"

#include <CLI/CLI.hpp>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "reelkit/host/system.h"
#include "reelkit/ingest/audio.h"
#include "reelkit/media/wavmeta.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/speech/transcriber.h"
#include "reelkit/util/log.h"

namespace reelkit::cli {

namespace fs = std::filesystem;

namespace {

// Pads on the left to at least `width` characters: 3.5 with width 7 and 2 decimals gives three
// spaces and "3.50". Width 0 means no padding.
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
  // Device and threads come from the transcriber's plan, so the header line can name them before
  // transcribe is called.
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
    // mkdtemp replaces the X's in place, so it needs a writable string; `path` is set only once
    // the folder exists.
    std::string tmpl = (fs::temp_directory_path() / "rk-transcribe-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder in " + fs::temp_directory_path().string());
    path = tmpl;
  }
  ~TempFolder() {
    // The error_code form does not throw on a file system error, which would end the program if it
    // escaped a destructor. A folder that can't be removed is left behind.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The audio choice of the dialogue layer: the WAV's iXML tracks when it has them, loudness
// measured on demand on this file; the language preference and search language at their defaults.
std::optional<ChosenAudio> choose_speech_audio(const fs::path& file, const media::ProbeResult& probed, const Settings& settings) {
  // Stays empty when the file has no WAV metadata, and the choice is then made without track
  // names.
  std::vector<media::WavTrack> tracks;
  if (auto meta = media::read_wav_metadata(file)) tracks = meta->tracks;
  auto loudness = [&](long long stream) { return ingest::measure_rms(file, stream, settings.ffmpeg_path); };
  auto picked = ingest::choose_audio(probed.audio_streams, tracks, loudness);
  if (!picked) return std::nullopt;
  ChosenAudio out{picked->stream_index, std::nullopt, picked->reason};
  // Left empty when no single channel was picked; extract_speech_audio passes that on by leaving
  // its own channel unset.
  if (picked->channel) out.channel = static_cast<int>(*picked->channel);
  return out;
}

void extract_speech_audio(const fs::path& file, const ChosenAudio& chosen, const fs::path& dest, const Settings& settings) {
  ingest::AudioChoice choice;
  choice.stream_index = chosen.stream_index;
  if (chosen.channel) choice.channel = *chosen.channel;
  choice.reason = chosen.reason;
  ingest::extract_for_asr(file, choice, dest, settings.ffmpeg_path);
}

}  // namespace

TranscribeTools TranscribeTools::system() {
  TranscribeTools t;
  t.probe = [](const fs::path& file, const Settings& s) { return media::probe(file.string(), s.ffprobe_path); };
  t.choose = choose_speech_audio;
  t.extract = extract_speech_audio;
  t.transcriber = [](const Settings& s, const std::optional<std::string>& model) {
    return std::make_unique<SpeechCommandTranscriber>(s, model);
  };
  return t;
}

int transcribe_file(const TranscribeArgs& args, const Settings& settings, const TranscribeTools& tools,
                    std::ostream& out, std::ostream& err) {
  // Comes first so that probing, extraction and transcription all run after it.
  if (settings.low_priority) lower_process_priority();
  const media::ProbeResult probed = tools.probe(args.file, settings);
  const std::optional<ChosenAudio> choice = tools.choose(args.file, probed, settings);
  if (!choice) {
    err << "no audio streams\n";
    return 1;
  }
  // An empty --model counts as not given. The saved preference is read only then, and the
  // transcriber gets whatever it holds.
  std::optional<std::string> model = args.model;
  if (!model || model->empty()) model = PreferenceStore(settings.prefs_path()).load().whisper_model;
  std::unique_ptr<CommandTranscriber> transcriber = tools.transcriber(settings, model);
  out << "audio: stream " << choice->stream_index << ", " << choice->reason << "; model: " << transcriber->model_id()
      << " on " << transcriber->device() << " (" << transcriber->threads() << " threads)\n";
  // Shows the header before the long wait, even when the output is buffered, as in a pipe.
  out.flush();

  // Declared outside the block so the result outlives the temporary folder, which is removed
  // before the lines are printed.
  std::optional<models::Transcript> transcript;
  double elapsed = 0.0;
  {
    TempFolder folder;
    const fs::path wav = folder.path / "a.wav";
    tools.extract(args.file, *choice, wav, settings);
    // The clock starts after extraction, so the reported time covers the model load and
    // transcription but not ffmpeg's work.
    const auto start = std::chrono::steady_clock::now();
    // A model that can't be had (no network, no checksum, whisper.cpp missing) ends the command
    // with its one sentence, not a crash record.
    try {
      ingest::stages::DownloadFailures downloads;
      downloads.run("the speech model", [&] {
        // The result leaves through the captured `transcript`, because the function given to run
        // returns a string.
        transcript.emplace(transcriber->transcribe(wav, settings.whisper_language));
        return std::string();
      });
    } catch (const Error& e) {
      err << e.what() << "\n";
      transcriber->close();
      return 1;
    } catch (const std::runtime_error& e) {
      // Same ending as above: message, close, exit code 1, with the folder removed on return.
      // Exceptions of other types pass through to the caller.
      err << e.what() << "\n";
      transcriber->close();
      return 1;
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  for (const models::TranscriptSegment& s : transcript->segments)
    out << "[" << fixed(s.start_sec, 7, 2) << " - " << fixed(s.end_sec, 7, 2) << "] " << s.text << "\n";
  out << "language " << transcript->language.value_or("None") << "; " << fixed(elapsed, 0, 1)
      << "s (includes model load)";
  // Media length over elapsed time: 600 seconds done in 40 prints "15.0x real time". Left out when
  // the length is unknown or zero, or no time was measured.
  if (probed.duration_sec && *probed.duration_sec != 0.0 && elapsed > 0.0)
    out << ", " << fixed(*probed.duration_sec / elapsed, 0, 1) << "x real time";
  out << "\n";
  transcriber->close();
  return 0;
}

std::function<std::optional<int>()> add_transcribe_command(CLI::App& app) {
  // Shared because the options write into these objects during parsing, after this function has
  // returned. The returned function keeps them alive, so it must be held until parsing is done;
  // `cmd` belongs to `app`, which must live as long.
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
        // A path that can't be resolved is still made absolute, with its symbolic links left in.
        return ec ? fs::absolute(value).string() : full.string();
      });
  cmd->add_option("--model", *model, "Model id (tiny, base, small, ...). Default: the saved preference, else the recommendation.");
  cmd->add_flag("-v,--verbose", args->verbose);
  return [cmd, args, model]() -> std::optional<int> {
    // False unless this subcommand was parsed, so the caller can go on to the other commands.
    if (!*cmd) return std::nullopt;
    util::setup_logging(args->verbose);  // standard error only; installs the crash hooks
    if (!model->empty()) args->model = *model;
    return transcribe_file(*args, get_settings(), TranscribeTools::system(), std::cout, std::cerr);
  };
}

}  // namespace reelkit::cli
