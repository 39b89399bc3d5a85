// The one result record of every search path (`SearchHit`) and the recorder-audio link it
// carries (`LinkedClip`). A retriever creates a record with its first seven fields; later steps
// of the same search fill the others in place, and the routes send its dictionary form.
// Plain values: a record belongs to the list that holds it; no locking, no shared state.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace reelkit::search {

// A video clip shot at the same time as a moment of recorder audio.
struct LinkedClip {
  std::string asset_id;
  std::string path;
  double start_sec = 0.0;  // into the clip, never below 0
  bool operator==(const LinkedClip&) const = default;
};

// Kinds of result.
inline constexpr const char* KIND_DIALOGUE = "dialogue";
inline constexpr const char* KIND_SUBTITLE = "subtitle";
inline constexpr const char* KIND_VISUAL = "visual";
inline constexpr const char* KIND_DESCRIPTION = "description";
inline constexpr const char* KIND_CHARACTER = "character";
inline constexpr const char* KIND_FILENAME = "filename";

// Parts of a search that a missing or failing model leaves out, as the answer names them.
inline constexpr const char* PART_PICTURES = "pictures";
inline constexpr const char* PART_MEANING = "meaning";
inline constexpr const char* PART_RERANKER = "reranker";
inline constexpr const char* PART_PICTURE_RERANK = "picture re-rank";
// The part that finds the show a query names ("… in <show>"), which reads every file's show.
inline constexpr const char* PART_SHOWS = "shows";

struct SearchHit {
  SearchHit(std::string asset_id_, std::string path_, double start_sec_, std::optional<double> end_sec_,
            std::string kind_, std::string snippet_, double score_)
      : asset_id(std::move(asset_id_)),
        path(std::move(path_)),
        start_sec(start_sec_),
        end_sec(end_sec_),
        kind(std::move(kind_)),
        snippet(std::move(snippet_)),
        score(score_) {}

  std::string asset_id;
  std::string path;
  double start_sec = 0.0;
  std::optional<double> end_sec;  // none for a whole-file result
  std::string kind;
  std::string snippet;
  double score = 0.0;  // the producing retriever's own score, larger is better
  std::optional<std::string> language;
  std::vector<LinkedClip> linked;
  std::optional<std::string> shot_id;
  std::optional<std::string> thumb;        // "data:image/jpeg;base64,..."
  std::optional<std::string> frame_thumb;  // relative to the thumbnails folder
  std::optional<std::string> show;
  std::optional<double> episode;
  std::optional<double> motion;
  std::vector<std::string> characters;
  std::optional<double> relevance;
  std::optional<std::string> match;  // "direct", "loose" or "voice"

  bool operator==(const SearchHit&) const = default;

  // The wire form: the 18 fields by name in field order; values copied, none as null.
  nlohmann::ordered_json to_dict() const;
};

}  // namespace reelkit::search
