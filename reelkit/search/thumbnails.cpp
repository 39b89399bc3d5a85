#include "reelkit/search/thumbnails.h"

#include "reelkit/image/image.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::search {

std::optional<std::string> data_url(const std::filesystem::path& base, std::string_view rel) {
  return util::data_url(base, rel);
}

void attach_thumbnails(index::Connection& conn, std::vector<SearchHit>& hits, const std::filesystem::path& thumbs_dir) {
  const size_t n = std::min(hits.size(), MAX_THUMBS);
  const util::PictureFolder folder(thumbs_dir);
  // Only the shot's id and picture: its whole row holds its vectors, which a thumbnail does
  // not need and which cost more to copy out than the rest of the row.
  index::Statement by_id(conn, "SELECT id, thumb_path FROM shots WHERE id = ?");
  index::Statement at_time(
      conn, "SELECT id, thumb_path FROM shots WHERE asset_id = ? AND start_sec <= ? ORDER BY start_sec DESC LIMIT 1");
  for (size_t i = 0; i < n; ++i) {
    SearchHit& h = hits[i];
    const bool known = h.shot_id && !h.shot_id->empty();
    index::Statement& shot = known ? by_id : at_time;
    shot.reset();
    if (known)
      shot.bind(1, *h.shot_id);
    else
      shot.bind(1, h.asset_id).bind(2, h.start_sec);
    if (!shot.step()) continue;
    const auto row = shot.row();
    const std::string rel = h.frame_thumb ? *h.frame_thumb : row.text(size_t{1});
    auto url = folder.data_url(rel);
    if (!url) continue;
    h.shot_id = row.text(size_t{0});
    h.thumb = std::move(*url);
  }
}

}  // namespace reelkit::search
