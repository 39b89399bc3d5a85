// Search by picture: a screenshot, or a part cut out of one, finds the shots it comes from.
// The picture is embedded by the picture model that made the shots' vectors and compared with
// every keyframe and extra frame (raw cosine similarity, no text baseline). The first result is
// called the source ("direct") only when it leads the best shot elsewhere in the whole ranking
// by SOURCE_GAP; every other result is "loose".
//
// Stateless; runs on the caller's thread. The picture index does its own locking.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/models/base.h"
#include "reelkit/search/hit.h"
#include "reelkit/search/visual.h"
#include "reelkit/util/errors.h"

namespace reelkit::search {

inline constexpr int MAX_SIDE = 1024;
inline constexpr double SOURCE_GAP = 0.04;
inline constexpr double ELSEWHERE_SEC = 10.0;
inline constexpr int IMAGE_LIMIT = 30;
inline constexpr const char* SCREENSHOT_QUERY = "(screenshot)";

// A text that is not a picture this agent reads (not base64, not one of the accepted formats,
// damaged, or above the pixel cap). The HTTP layer answers 400 with the message.
class BadImage : public Error {
 public:
  BadImage(const std::string& message, std::string cause)
      : Error(ErrorKind::invalid, message), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// A data URL or bare base64 to a JPEG (quality 92) whose sides fit in MAX_SIDE. The format
// comes from the content and passes the picture toolkit's allow-list and pixel cap.
std::string decode_image(std::string_view data);

// The filters a search by picture honours (the panel's kinds and character play no part).
struct ImageFilters {
  std::optional<std::string> show;  // compared exactly with the shot's show
  std::optional<std::string> file;  // one asset id: the search's file scope
  bool action = false;              // high-action shots only
};

// Steps owned by the search filters (annotation of show, episode, motion and characters, and
// the high-action filter), handed in by the caller.
struct ImageSearchSteps {
  std::function<void(index::Connection&, std::vector<SearchHit>&)> annotate;
  // The hits the high-action filter keeps; required when filters.action is set.
  std::function<std::vector<SearchHit>(index::Connection&, std::vector<SearchHit>, const VisualIndex&)>
      keep_high_action;
};

struct ImageSearchOptions {
  std::optional<std::string> library_id;
  ImageFilters filters;
  int limit = IMAGE_LIMIT;
  std::optional<std::filesystem::path> thumbs_dir;  // none: no thumbnails
  ImageSearchSteps steps;
};

std::vector<SearchHit> image_search(index::Connection& conn, VisualIndex& index, models::ImageEmbedder& embedder,
                                    const std::string& jpeg, const ImageSearchOptions& options = {});

namespace detail {

struct PictureScores {
  std::vector<float> score;    // per shot: its keyframe's, or its winning extra frame's
  std::vector<int64_t> frame;  // -1 the keyframe, else the winning extra frame
};
// An extra frame wins when it is its shot's best frame and strictly beats the keyframe; among
// equal best frames the last one wins.
PictureScores picture_scores(const VisualSet& set, std::span<const float> query);

// A later shot of the ranking, for the source test.
struct Rival {
  std::string asset_id;
  double start_sec = 0;
  double score = 0;
};
// Marks hits[0] "direct" when no rival elsewhere (another file, or the same file more than
// ELSEWHERE_SEC away) comes within SOURCE_GAP of it: first among hits[1..], then among the
// shots of the ranking after the cut that `more` yields in order.
void label_source(std::vector<SearchHit>& hits, const std::function<std::optional<Rival>()>& more = {});

}  // namespace detail

}  // namespace reelkit::search
