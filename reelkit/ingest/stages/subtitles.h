// The subtitles stage: a file's text subtitle tracks and the subtitle files beside it, stored as
// dialogue lines of source "subtitle". Only the embedded tracks worth reading are read (search
// language, audio languages, untagged). Also the test by which the transcription decides that
// stored subtitles already carry a file's dialogue. Stateless and pure apart from the stage;
// the quick pass runs it for several files at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reelkit/ingest/stage.h"
#include "reelkit/media/probe.h"

namespace reelkit::ingest::stages {

inline constexpr double MIN_DIALOGUE_CUES_PER_MIN = 4.0;

// Stage "subtitles": "<n> cues from <k> track(s)" with the extractor's notes after "; ";
// StageSkipped with the notes (or "no subtitles") when no track was read.
std::string stage_subtitles(StageContext& ctx);

// The embedded tracks in the search language, an audio language or untagged, in their order;
// all of them when none qualifies.
std::vector<media::SubtitleStream> useful_subtitles(const std::vector<media::SubtitleStream>& streams,
                                                    const std::vector<std::optional<std::string>>& audio_languages,
                                                    const std::string& search_language);
// Whether a subtitle track carries the dialogue: no sign/song/lyric/karaoke/forced/commentary
// in its label, and at least 4 cues a minute.
bool is_dialogue_track(const std::optional<std::string>& label, long long cues, double minutes);
// A stream's language tag against a language code: case-folded equality, equal first two
// letters, or the three-letter tags that name the code.
bool _same_language(const std::string& tag, const std::string& code);

}  // namespace reelkit::ingest::stages
