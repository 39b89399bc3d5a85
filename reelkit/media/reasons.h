// What went wrong, in words a user reads. ffmpeg, ffprobe and the file system say why they
// failed in their own terms ("[mov,mp4 @ 0x55e9...] moov atom not found", "No space left on
// device", "filesystem error: cannot create directories: Not a directory [...]"); the panel,
// the command line and the HTTP answers show one plain sentence instead, from the one table
// in reasons.cpp, and the tool's own text goes to the log. Stateless; any thread may call it.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "reelkit/media/ffmpeg.h"

namespace reelkit::media {

// The plain reason for a failed ffmpeg or ffprobe run, from the text it wrote (or the message
// of the FFmpegError that carries it). Only the program's own words are read: the input's path
// and name, quoted names, and the paths it prints before or after its words are left out, so
// a file called "Permission denied.mp4" reads like any other. `input_path`, when given, is the
// file the run read: a file that could not be opened as media is told apart as either not a
// video or sound file at all or one that is damaged or cut short, by the first bytes it holds.
// Starts lower-case, ends without a full stop, so callers put it after "couldn't ...: ". Never
// empty.
std::string plain_reason(const std::string& tool_text, const std::string& input_path = "");

// The same for a failed run: the program's own words read as above; a sentence of this system's
// (a time-out, a refusal before any run) as it is.
std::string plain_reason(const FFmpegError& error, const std::string& input_path = "");

// The plain reason for a failed file-system call (a full disk, a folder path that runs
// through a file, no permission), from its error code. Never empty.
std::string plain_reason(const std::error_code& ec);

// True when the file starts like a container ffmpeg reads (MP4 and QuickTime, Matroska and
// WebM, RIFF (AVI, WAV), RF64, BW64, AIFF, MXF, MPEG transport and program streams, FLAC, Ogg,
// MP3). False for anything else, and when the file cannot be read.
bool looks_like_media(const std::filesystem::path& path);

}  // namespace reelkit::media
