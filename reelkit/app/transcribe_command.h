// The `transcribe` command: one media file transcribed in the foreground, without the index.
// It probes the file, chooses the audio that carries the speech, extracts it as 16 kHz mono
// WAV into a temporary folder, runs its own speech transcriber and prints the audio choice,
// one line per transcript segment and the language and speed.
// Ownership: everything it builds lives for the command only; the temporary folder is removed
// when the command ends, also on error.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "reelkit/media/probe.h"
#include "reelkit/models/base.h"
#include "reelkit/settings/settings.h"

namespace CLI {
class App;
}

namespace reelkit::cli {

// The audio picked for transcription, as the command prints and extracts it.
struct ChosenAudio {
  long long stream_index = 0;
  std::optional<int> channel;  // none: a mono downmix
  std::string reason;
};

// The speech model and engine setup the command reports, and its transcription.
class CommandTranscriber {
 public:
  virtual ~CommandTranscriber() = default;
  virtual std::string model_id() const = 0;
  virtual std::string device() const = 0;
  virtual int threads() const = 0;
  virtual models::Transcript transcribe(const std::filesystem::path& wav, const std::optional<std::string>& language) = 0;
  virtual void close() = 0;
};

// What the command uses of the layers below; the real ones by default, stand-ins in tests.
struct TranscribeTools {
  std::function<media::ProbeResult(const std::filesystem::path&, const Settings&)> probe;
  // The audio to transcribe, or none when the file has none.
  std::function<std::optional<ChosenAudio>(const std::filesystem::path&, const media::ProbeResult&, const Settings&)>
      choose;
  // Writes the chosen audio to `dest` as 16 kHz mono 16-bit PCM.
  std::function<void(const std::filesystem::path&, const ChosenAudio&, const std::filesystem::path& dest,
                     const Settings&)>
      extract;
  // The transcriber for the chosen model (none or empty: the saved preference).
  std::function<std::unique_ptr<CommandTranscriber>(const Settings&, const std::optional<std::string>& model)>
      transcriber;
  static TranscribeTools system();
};

struct TranscribeArgs {
  std::filesystem::path file;
  std::optional<std::string> model;
  bool verbose = false;
};

// Runs the command; returns its exit status (1: the file has no audio stream).
int transcribe_file(const TranscribeArgs& args, const Settings& settings, const TranscribeTools& tools,
                    std::ostream& out, std::ostream& err);

// Registers `transcribe` on the command line; the returned function runs it when it was chosen
// (status), or gives none.
std::function<std::optional<int>()> add_transcribe_command(CLI::App& app);

}  // namespace reelkit::cli
