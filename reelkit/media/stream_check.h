// Whether a file ffmpeg has just written holds any picture or sound. ffmpeg exits 0 when the
// input gave it nothing to encode (a cut that starts past the data, a file whose content after
// its header is junk, seen with ffmpeg 5.1): it then writes a container with no stream at all
// (an MP4 of about 262 bytes), which a player shows as a broken file. The cutters look inside
// what was written instead of trusting the exit code.
//
// Reads only the container's structure (box and element headers, the track tables), never the
// media data, so it costs a few reads however long the file is. Stateless; any thread may call it.
#pragma once

#include <filesystem>

namespace reelkit::media {

// True when `file` is an MP4/QuickTime file with a track that holds at least one sample, or a
// Matroska/WebM file with at least one block of media. False for anything else (no stream, an
// unknown or damaged structure, a file that cannot be read).
bool holds_stream_data(const std::filesystem::path& file);

}  // namespace reelkit::media
