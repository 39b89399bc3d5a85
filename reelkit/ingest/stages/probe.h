// Reading a file: its streams and duration (probe), and its subtitles. The probe stage reads a
// file's technical facts with ffprobe, the start timecode, Broadcast WAV and iXML metadata of
// WAV-family files, and show, season and episode from the file name, and stores all of it in
// the file's row in one unit of work. Stateless: the quick pass runs it for several files at
// once.
#pragma once

#include <string>

#include "reelkit/index/repo/records.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::ingest::stages {

// The stored stream lists of a file: {"audio": [...], "subtitle": [...]}, both empty when the
// file was never probed; a fresh object on every call.
util::json _streams(const index::Asset& asset);

// Stage "probe": returns "video; 2 audio, 1 subtitle streams" (or "audio; ..."). A failing
// ffprobe is raised as a runtime error with ffprobe's message; nothing is stored then.
std::string stage_probe(StageContext& ctx);

// Registers "probe" and "subtitles".
void add_probe_stages(StageRegistry& registry);

}  // namespace reelkit::ingest::stages
