// Editor copies: MP4 versions of files that Premiere Pro and After Effects cannot import
// (Matroska, WebM and the like, or an MP4 whose streams they cannot read). The plan decides,
// from ffprobe's stream list, whether a copy is needed and how each stream is carried over;
// the maker turns a plan into the file with one ffmpeg run.
//
// The codec tables are allow-lists: a stream is copied unchanged only when the editors are known
// to read it; other audio becomes AAC, other video is re-encoded, other subtitles are left out.
//
// Every copy records which file it was made from (CopySource, in the MP4's comment tag), so that a
// copy found on disk is only ever handed to the file whose footage it holds: two sources that
// map to one copy name (ep01.mkv and ep01.webm, or two libraries of one name under a chosen
// copies folder) must never share a copy, and a file whose content changed must not get its
// old footage back.
//
// Invariants of making a copy: ffmpeg writes a part file beside the copy; the part file is
// moved onto the copy only after it passed the length check, so an old copy stays whole until a
// new one is ready. The source file is only an ffmpeg input and is never opened for writing.
//
// Stateless apart from the encoder failure memory (media/encoders.h); any thread. The callers
// make at most one copy of a file at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/media/encoders.h"
#include "reelkit/util/errors.h"

namespace reelkit::ingest {

struct Stream {
  int index = 0;
  std::string kind;   // "video", "audio", "subtitle", ...
  std::string codec;  // lower case
  std::string pix_fmt;
  int channels = 0;
  std::string language;  // as stored in the file
  bool attached_pic = false;
  bool is_default = false;
};

struct Plan {
  bool needed = false;
  std::string reason;
  std::optional<Stream> video;
  bool encode_video = false;
  std::vector<std::pair<Stream, bool>> audio;  // stream, convert to AAC
  std::vector<Stream> subtitles;
};

// The file a copy was made from: a key of the source's path as the agent sees it and the
// source's content fingerprint when the copy was made.
struct CopySource {
  std::string file;     // 32 hex digits, from the path text
  std::string content;  // the index's fingerprint of the source
  bool operator==(const CopySource&) const = default;
};
CopySource copy_source(const std::string& source_path, const std::string& fingerprint);
// The comment tag a copy carries, and its reading; none for a text that is no such record (a
// copy made before copies recorded their source, or any other file).
std::string source_tag(const CopySource& source);
std::optional<CopySource> read_source_tag(const std::string& tag);

// A file found where a copy goes: its streams, the source it records, and what it holds (the
// container's duration, 0 when unknown; the first picture track's size, 0 when none).
struct CopyFacts {
  std::vector<Stream> streams;
  std::optional<CopySource> source;
  double duration = 0.0;
  int width = 0;
  int height = 0;
};

// The old copy cannot be replaced (another program holds it).
class CopyInUse : public Error {
 public:
  explicit CopyInUse(const std::string& message) : Error(ErrorKind::conflict, message) {}
};

extern const std::set<std::string> CONVERT_CONTAINERS;
extern const std::set<std::string> CHECK_CONTAINERS;
extern const std::set<std::string> COPY_VIDEO;
extern const std::set<std::string> COPY_AUDIO;
extern const std::set<std::string> TEXT_SUBS;

// The file's streams as ffprobe lists them. Throws FFmpegError, or std::runtime_error for
// output that is not a stream list.
std::vector<Stream> probe(const std::filesystem::path& path, const std::string& ffprobe = "ffprobe");
// One ffprobe run for a copy on disk. Throws as probe does.
CopyFacts probe_copy(const std::filesystem::path& path, const std::string& ffprobe = "ffprobe");
// From the name alone: whether the file may ever need a copy.
bool may_need_copy(const std::filesystem::path& path);
bool video_ok(const Stream& s);
bool same_language(const std::string& tag, const std::string& code);
std::vector<Stream> chosen_audio(const std::vector<Stream>& audio, const std::string& search_language,
                                 const std::string& pref);
Plan plan(const std::filesystem::path& path, const std::vector<Stream>& streams,
          const std::string& search_language = "en", const std::string& audio_pref = "original");

// Where the copy of `original` goes: beside the library folder ("<root> (MP4)/..."), or under
// chosen_dir/<root name>/... when a copies folder is chosen.
std::filesystem::path copy_path(const std::filesystem::path& original, const std::filesystem::path& library_root,
                                const std::optional<std::filesystem::path>& chosen_dir);
// The same place with the source's key in the name ("ep01 [1a2b3c4d].mp4"), for a source whose
// ordinary place holds another file's copy; n > 1 adds " (n)" for the rare clash after that.
std::filesystem::path distinct_copy_path(const std::filesystem::path& ordinary, const CopySource& source, int n = 1);
// The ffmpeg arguments, program first. Throws std::invalid_argument for a subtitle whose
// language tag would not make a single file name. With `source`, the copy records it.
std::vector<std::string> command(const std::filesystem::path& src, const std::filesystem::path& dst, const Plan& p,
                                 const std::string& ffmpeg, const media::Encoder* encoder = nullptr,
                                 const std::optional<std::filesystem::path>& named_as = std::nullopt,
                                 const std::optional<CopySource>& source = std::nullopt);
std::vector<std::string> audio_args(int i, const Stream& a, bool convert);
// Container duration in seconds; 0.0 when ffprobe prints nothing.
double duration_of(const std::filesystem::path& path, const std::string& ffprobe);
// Makes the copy; returns what was done ("video copied as it is; flac audio to AAC"). Throws
// FFmpegError or CopyInUse.
std::string make_copy(const std::filesystem::path& src, const std::filesystem::path& dst, const Plan& p,
                      const std::string& ffmpeg = "ffmpeg", const std::string& ffprobe = "ffprobe",
                      double timeout = 14400.0, const std::optional<CopySource>& source = std::nullopt);

}  // namespace reelkit::ingest
