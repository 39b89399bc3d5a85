// Sequences out to editing programs: the record of one picked clip, frame rates snapped to the
// standard ones, the range of footage a search hit stands for, non-drop timecode text both ways,
// the names and URLs the sequence files use, and the two writers (FCP 7 XML, CMX 3600 EDL).
//
// Every time inside a sequence is a whole number of frames at one sequence rate: the rate most
// clips have. Frame counts round half to even, like the files other tools write from Python.
// Everything is pure computation except free_path, which looks at the file system; all of it
// may run on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reelkit::media {

// One source range of a sequence. `path` is in the editing program's form (a Windows path when
// the editor runs on Windows).
struct Clip {
  std::string path;
  double start = 0.0;
  double end = 0.0;
  std::optional<double> fps;
  std::optional<int> width;
  std::optional<int> height;
  bool has_audio = false;
  std::optional<double> duration;
  std::optional<std::string> tc_start;
  std::string label;
  // Sound channels of the file's first audio stream; none when the index does not know them.
  std::optional<int> channels;
};

struct Rate {
  int timebase = 24;
  bool ntsc = true;
  double fps() const { return ntsc ? timebase * 1000.0 / 1001.0 : static_cast<double>(timebase); }
  // Seconds to the nearest whole frame, halves to the even neighbour.
  long long frames(double seconds) const;
  bool operator==(const Rate&) const = default;
};

struct StandardRate {
  double nominal;
  Rate rate;
};
extern const std::vector<StandardRate> RATES;

inline constexpr double DEFAULT_SEC = 5.0;
inline constexpr const char* EDL_REEL = "AX";
inline constexpr Rate DEFAULT_RATE{24, true};

Rate rate_of(std::optional<double> fps);
Rate sequence_rate(const std::vector<Clip>& clips);
// The footage for a hit: its range, else DEFAULT_SEC from its start, kept inside the file when
// its duration is known (non-zero).
std::pair<double, double> clip_range(double start, std::optional<double> end, std::optional<double> duration);
// "HH:MM:SS:FF" at a whole-number timebase; hours are not wrapped.
std::string timecode(long long frames, int timebase);
// A timecode text to frames at `timebase`; anything unreadable is 0.
long long tc_frames(const std::optional<std::string>& tc, int timebase);
// The last component after either kind of slash.
std::string file_name(const std::string& path);
// file://localhost/... with RFC 3986 percent-encoding, backslashes as slashes.
std::string path_url(const std::string& path);
// A file name from free text: path characters and controls removed, blanks and dots trimmed
// from the ends, at most `most` characters; `fallback` when nothing is left.
std::string safe_name(const std::string& name, size_t most = 80, const std::string& fallback = "Export");
// How many names a search for a free one tries before it gives up: a folder holding thousands
// of files of one name is a fault or an attack, and each try costs a look at the disk.
inline constexpr int FREE_NAME_TRIES = 5000;
// folder/stem+ext, else "stem (2)ext", "stem (3)ext" ...: the first name nothing holds.
// std::filesystem::filesystem_error (file_exists) when FREE_NAME_TRIES names are all taken,
// and (invalid_argument) for a folder or name holding a NUL, which the system would read cut
// short: the name it tested would never be the one written.
std::filesystem::path free_path(const std::filesystem::path& folder, const std::string& stem, const std::string& ext);

// FCP 7 XML (xmeml version 4). source_frames counts each clip's in and out at the file's own
// rate (the way DaVinci Resolve reads them) instead of the sequence rate (Premiere).
std::string to_xml(const std::vector<Clip>& clips, const std::string& name, bool audio = true,
                   bool source_frames = false);
// CMX 3600, lines joined by CR LF.
std::string to_edl(const std::vector<Clip>& clips, const std::string& name, bool audio = true);

}  // namespace reelkit::media
