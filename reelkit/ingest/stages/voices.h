// The scan step "voices": every spoken line of a file of 1 s or more gets a voice vector, the
// file's lines are sorted into voice groups, the groups and each line's group are stored, and
// the groups are tied to the characters on screen while they speak. A search for a character
// then finds the lines that character says off screen too.
//
// Each run replaces the file's voice groups and line voices as a whole, in one unit of work
// (a failure leaves the previous run's rows). No connection is held while the sound is read
// and the model runs.
//
// Ownership and threads: the registered stage keeps one VoiceModel for the life of the
// registry (made on the first "voices" step, never unloaded) behind a lock; the stage may run
// for different files at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/ingest/stage.h"
#include "reelkit/media/probe.h"
#include "reelkit/models/voices.h"

namespace reelkit::ingest::stages {

// The stream index to read for the file's voices, from its stored audio streams (never empty),
// the library's preference ("original" or "dub") and the search language.
using VoiceAudioChooser = std::function<long long(const std::vector<media::AudioStream>& streams,
                                                  const std::string& prefer, const std::string& search_language)>;

// What the stage uses beyond the stage context; the composition root fills what it has.
struct VoicesServices {
  // The speaker model; unset: one VoiceModel on the settings' models folder, made on first use.
  std::function<std::shared_ptr<models::VoiceModel>(const Settings&)> voice_model;
  // Unset: voice_stream of the dialogue stages (the audio choice with no tracks and no levels).
  VoiceAudioChooser choose_audio;
  // Unset: models::voices::read_audio.
  std::function<std::vector<float>(const std::string& path, long long stream_index, const std::string& ffmpeg)>
      read_audio;
};

// The audio streams of the stored stream lists, in stored order; none stored gives none.
std::vector<media::AudioStream> stored_audio_streams(const std::optional<std::string>& streams_json);

// One step on one file: returns "<n> lines, <g> voices, <t> tied to a character". Throws
// StageSkipped "too few lines" / "no audio"; every other error passes on.
std::string run_voices(StageContext& ctx, const VoicesServices& services);

// Registers "voices".
void add_voices_stage(StageRegistry& registry, VoicesServices services = {});

}  // namespace reelkit::ingest::stages
