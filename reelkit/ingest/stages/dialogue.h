// Speech: transcription, meaning vectors, line loudness and dialogue exchanges. The dialogue
// stages of a scan, one file at a time:
//   "transcribe"  picks the audio (ingest/audio.h), extracts it ahead of time on the runner's
//                 prefetch thread, transcribes it (or reuses an identical file's transcript) and
//                 stores the lines with their word times and the file's language;
//   "unloop"      transcribes again the stretches of a stored transcript that looped;
//   "semantic"    gives every line and shot description lacking one a meaning vector;
//   "translate"   translates lines spoken in another language into the search language;
//   "loudness"    stores how loud each line is against the file's typical line;
//   "exchanges"   joins consecutive lines into exchanges searched together by meaning.
//
// Ownership: the registered stage functions share one DialogueServices copy for the life of the
// registry. The models they use (transcriber, text embedder, translator) come from the
// services' providers, owned by the caller; the default transcriber provider keeps one
// WhisperTranscriber, made on first use and rebuilt when the user's speech-model choice changes.
// Threads: every stage may run for different files at once; no index connection is held while
// ffmpeg or a model runs (each index step is its own short unit of work).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/ingest/audio.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/models/base.h"

namespace reelkit::ingest::stages {

// The text embedder of meaning search: one L2-normalised float32 row per text, in order. Any
// prefix or cut the model needs is its own business. Shared with searches; thread safety is the
// implementation's.
class PassageEmbedder {
 public:
  virtual ~PassageEmbedder() = default;
  virtual std::string model_id() const = 0;
  virtual models::Matrix embed_passages(const std::vector<std::string>& texts) = 0;
};

// One translated line: `line` is stored and shown, `searched` is embedded for meaning search.
struct Translation {
  std::string line;
  std::string searched;
};

// The dialogue translator: one Translation per line, in order, into the language code `target`.
class LineTranslator {
 public:
  virtual ~LineTranslator() = default;
  virtual std::string model_id() const = 0;
  virtual std::vector<Translation> translate(const std::vector<std::string>& lines, const std::string& target) = 0;
};

// The audio prepared for one file's transcription, handed from the prefetch thread to the
// stage. Two shapes: reuse (only reuse_from) or prepared audio (choice and wav). Whoever holds
// a record with a wav owns that file.
struct PreparedAudio : PreparedWork {
  std::optional<AudioChoice> choice;
  std::optional<std::string> reuse_from;
};

// What the stages use beyond the stage context. Every member may be left unset.
struct DialogueServices {
  // The speech transcriber. Unset: one WhisperTranscriber from the settings and the scan's
  // speech-model choice, kept by the registry. Loop repair needs a speech::WhisperTranscriber.
  std::function<std::shared_ptr<models::Transcriber>(const StageContext&)> transcriber;
  // The text embedder of meaning search; unset: "semantic" and "exchanges" are not registered.
  std::function<std::shared_ptr<PassageEmbedder>(const StageContext&)> text_embedder;
  // The translator; unset (or no embedder): "translate" is not registered.
  std::function<std::shared_ptr<LineTranslator>(const StageContext&)> translator;
  // Stops the vision model servers before the translator starts (two at once run out of
  // graphics memory). Unset: nothing to stop.
  std::function<void()> stop_llama;
  // Throws, at once and without loading anything, the failure of a speech model that is known
  // to be missing lately (the registry's memory of failed downloads: "couldn't download the
  // speech model (...)"); returns when nothing is known. Unset: nothing is ever known.
  std::function<void()> speech_known_missing;
  // Seams. Unset: measure_rms, settings' ensure_free, the monotonic clock.
  std::function<std::vector<double>(const std::filesystem::path&, long long stream, const std::string& ffmpeg)>
      measure_rms;
  std::function<void(const std::filesystem::path&, int64_t, double, const std::string&)> ensure_free;
  std::function<double()> clock;
};

inline constexpr size_t EMBED_BATCH = 256;

// The stored audio streams' choice for a file as its transcription makes it: stored streams,
// iXML tracks from the stored metadata, the library's preference, the search language. None
// when the file has no audio stream. Index read in its own unit of work; measures levels only
// when the choice needs them.
std::optional<AudioChoice> file_audio_choice(const StageContext& ctx, const DialogueServices& services,
                                             const index::Asset& asset);

// What the preparation asks of the speech model right before it extracts the audio, so that a
// model that cannot be had fails the step without an extraction made for nothing:
//   none   nothing (loop repair, which keeps its own failure sentence);
//   known  only whether it is known to be missing (services.speech_known_missing), without
//          loading or waiting: the prefetch thread must not wait for the transcription that
//          holds the model;
//   load   that, then load it now (models::LoadsAhead), as the transcription would right after:
//          the transcribe step preparing its own audio.
// The failure thrown is the one the model's own call raises, so the step's sentence is the same.
enum class SpeechCheck { none, known, load };

// Everything before the model runs: checks, audio choice, extraction. Reads the file's row
// afresh by ctx.asset.id. StageSkipped ("file removed", "transcription disabled", "no audio",
// "subtitles in '<lang>' already indexed"), LowDiskSpace, the speech model's failure (see
// SpeechCheck), std::runtime_error "audio extraction failed: ..." (no WAV left), index errors.
std::shared_ptr<PreparedAudio> prepare_transcription(const StageContext& ctx, const DialogueServices& services,
                                                     SpeechCheck check = SpeechCheck::none);

// A file's audio levels read ahead of its loudness step, on the runner's read-ahead pool: the
// stream (position among the audio streams) and channel the step measures, and the 50 ms frame
// levels of that stream.
struct LevelsRead : PreparedWork {
  long long position = 0;
  std::optional<long long> channel;
  std::vector<float> levels;
};

// Reads a file's levels for its loudness step ahead of time. Null when the step will not
// decode (no stored audio stream, no line yet: a file whose lines are still to be transcribed
// is measured by its step). Failures pass out; the step then does all of it itself.
std::shared_ptr<PreparedWork> read_levels_ahead(const StageContext& ctx, const DialogueServices& services);

// The stages; each returns the step's detail.
std::string stage_transcribe(StageContext& ctx, const DialogueServices& services);
std::string stage_unloop(StageContext& ctx, const DialogueServices& services);
std::string stage_semantic(StageContext& ctx, const DialogueServices& services);
std::string stage_translate(StageContext& ctx, const DialogueServices& services);
std::string stage_loudness(StageContext& ctx, const DialogueServices& services);
std::string stage_exchanges(StageContext& ctx, const DialogueServices& services);

// A segment's words as stored: [[text, start, end], ...] with times rounded to 2 decimals,
// ", " between items, non-ASCII kept as UTF-8; none without words.
std::optional<std::string> words_json(const std::vector<models::Word>& words);

// The stream the voices stage reads: the audio choice over the stored streams with no tracks
// and no levels (a choice that would need levels falls back to the first stream). `streams` must
// not be empty.
long long voice_stream(const std::vector<media::AudioStream>& streams, const std::string& prefer,
                       const std::string& search_language);

// Registers "transcribe" (with its prefetch), "unloop" and "loudness" (with its read-ahead),
// plus "semantic" and
// "exchanges" when a text embedder is given and "translate" when a translator is given too.
void add_dialogue_stages(StageRegistry& registry, DialogueServices services = {});

}  // namespace reelkit::ingest::stages
