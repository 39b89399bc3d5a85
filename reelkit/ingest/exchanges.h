// Dialogue exchanges: a few consecutive lines of one source (transcript or subtitles) searched
// together. A theme ("a threat", "a motivational speech") is often spread over several short
// lines none of which matches on its own; their joined text does. One exchange starts at every
// line and takes up to WINDOW lines; a pause longer than MAX_GAP_SEC or a change of source ends
// it; an exchange whose lines all lie inside one already taken is dropped.
// Pure; any thread.
#pragma once

#include <string>
#include <vector>

namespace reelkit::ingest {

inline constexpr int WINDOW = 3;
inline constexpr double MAX_GAP_SEC = 4.0;
inline constexpr int MIN_LINES = 2;

struct ExchangeLine {
  std::string id;
  double start_sec = 0;
  double end_sec = 0;
  std::string text;
  std::string source;
};

struct Exchange {
  double start = 0;
  double end = 0;
  std::string text;
  std::vector<std::string> line_ids;
  bool operator==(const Exchange&) const = default;
};

// `lines` sorted by source, then start (not sorted here). Time: linear in the lines, plus the
// covered-exchange test, which compares each exchange only with the recent ones that can share
// its lines.
std::vector<Exchange> build_windows(const std::vector<ExchangeLine>& lines);

}  // namespace reelkit::ingest
