// Show, season and episode read from a release's file name (fansub and scene styles), without
// opening the file. Camera and recorder clip names are recognised and never read as episodes.
// The patterns are compiled once and read-only afterwards: every function may run on any
// number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace reelkit::media {

struct EpisodeInfo {
  std::string show;               // may be empty ("Season 2 - 05.mkv")
  std::optional<int> season;
  std::optional<double> episode;  // 12.5 keeps its fraction; 05 is 5
  bool operator==(const EpisodeInfo&) const = default;
};

// None when no episode can be read from the name (with its extension); never throws.
std::optional<EpisodeInfo> parse_episode(const std::string& filename);

// Module steps, public for their tests.
struct TitleEpisode {
  std::string show;
  std::string e;
};
std::optional<TitleEpisode> _title_and_episode(const std::string& stem);
std::string _clean(const std::string& show);

}  // namespace reelkit::media

template <>
struct std::hash<reelkit::media::EpisodeInfo> {
  size_t operator()(const reelkit::media::EpisodeInfo& e) const noexcept {
    size_t h = std::hash<std::string>()(e.show);
    h = h * 31 + (e.season ? std::hash<int>()(*e.season) + 1 : 0);
    h = h * 31 + (e.episode ? std::hash<double>()(*e.episode) + 1 : 0);
    return h;
  }
};
