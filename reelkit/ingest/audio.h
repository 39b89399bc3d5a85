// Which audio a file's speech is read from, and writing exactly that audio as the speech
// model's input (16 kHz mono 16-bit PCM WAV). A release may carry dubs beside the original
// track, a field recorder's WAV a boom, lavaliers and a mix on separate channels, a surround mix
// its dialogue on the centre channel: transcribing the wrong one gives the transcript of a dub,
// of silence or of a mumbling lavalier. The choice follows fixed rules, tried in order:
//   1. several streams in different languages: the library's preference ("original" or "dub"),
//      else the default stream, else the first;
//   2. named tracks (stream titles, iXML track names): the best dialogue-mix name;
//   3. surround layouts: the centre channel;
//   4. a mono or stereo single stream: a downmix;
//   5. otherwise the loudest stream or channel, measured on the first minutes.
//
// Stateless: no index, no settings (the ffmpeg program, the preference and the search language
// come in as arguments). Every function may be called from any thread at once; the ffmpeg runs
// block the calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/media/probe.h"
#include "reelkit/media/wavmeta.h"

namespace reelkit::ingest {

// The audio picked for transcription.
struct AudioChoice {
  long long stream_index = 0;         // ffprobe's stream index; "0:<index>" selects it
  std::optional<long long> channel;   // 0-based channel alone; none: all channels mixed to mono
  std::string reason;                 // which rule decided (shown in the step's detail)
  std::optional<std::string> language;  // the stream's language tag as stored ("jpn"), or none
  bool operator==(const AudioChoice&) const = default;
};

// A stream index -> that stream's per-channel RMS levels in dB, first channel first (empty when
// unknown). Called only when a decision needs levels, at most once per stream.
using LoudnessFn = std::function<std::vector<double>(long long stream_index)>;

// How much a track or stream name reads as the dialogue mix: 0, 2 (boom, dialogue), 3 (contains
// "mix") or 4 (starts with a mix word: Mix L, Stereo, Main, PGM, Mono ...).
int name_score(const std::optional<std::string>& name);

// A stream's language tag against a 639-1 code; false for a missing or empty tag.
bool same_tag(const std::optional<std::string>& tag, const std::string& code);

// The choice; none only for an empty stream list. Whatever `loudness` throws passes out.
std::optional<AudioChoice> choose_audio(const std::vector<media::AudioStream>& streams,
                                        const std::vector<media::WavTrack>& tracks, const LoudnessFn& loudness,
                                        const std::string& prefer = "original",
                                        const std::string& search_language = "en");

// Per-channel RMS level (dB) of one stream over its first `sample_sec` seconds, by ascending
// channel; a silent channel reads -120.0; no level lines give an empty list. One ffmpeg run
// (600 s time-out); FFmpegError on failure.
std::vector<double> measure_rms(const std::filesystem::path& path, long long stream_index,
                                const std::string& ffmpeg = "ffmpeg", double sample_sec = 300);
// The levels as ffmpeg's astats filter reports them on standard error.
std::vector<double> parse_rms(const std::string& stderr_text);

// The ffmpeg argument list of the extraction (program first).
std::vector<std::string> extract_args(const std::filesystem::path& path, const AudioChoice& choice,
                                      const std::filesystem::path& dest, const std::string& ffmpeg = "ffmpeg");
// Writes the chosen audio to `dest` (overwritten) as 16 kHz mono 16-bit PCM WAV and returns
// `dest`. FFmpegError on failure; a partial `dest` is left for the caller to delete.
std::filesystem::path extract_for_asr(const std::filesystem::path& path, const AudioChoice& choice,
                                      const std::filesystem::path& dest, const std::string& ffmpeg = "ffmpeg",
                                      double timeout = 3600);

}  // namespace reelkit::ingest
