#include "reelkit/search/thumbnails.h"

#include "reelkit/image/image.h"
#include "reelkit/index/repo/shots.h"

namespace reelkit::search {

std::optional<std::string> data_url(const std::filesystem::path& base, std::string_view rel) {
  return util::data_url(base, rel);
}

void attach_thumbnails(index::Connection& conn, std::vector<SearchHit>& hits, const std::filesystem::path& thumbs_dir) {
  const size_t n = std::min(hits.size(), MAX_THUMBS);
  const util::PictureFolder folder(thumbs_dir);
  for (size_t i = 0; i < n; ++i) {
    SearchHit& h = hits[i];
    std::optional<index::Shot> shot;
    if (h.shot_id && !h.shot_id->empty())
      shot = index::get_shot(conn, *h.shot_id);
    else
      shot = index::shot_at(conn, h.asset_id, h.start_sec);
    if (!shot) continue;
    const std::string& rel = h.frame_thumb ? *h.frame_thumb : shot->thumb_path;
    auto url = folder.data_url(rel);
    if (!url) continue;
    h.shot_id = shot->id;
    h.thumb = std::move(*url);
  }
}

}  // namespace reelkit::search
