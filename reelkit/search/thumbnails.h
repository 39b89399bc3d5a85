// Thumbnails as data URLs: search answers carry their pictures inline ("data:image/jpeg;base64,"
// and the file's bytes), so every client can show them without requests of its own. A stored
// picture path is served only when it resolves (links and dot steps followed) to a file strictly
// inside its base folder.
//
// Stateless; runs on the caller's thread with the caller's connection and only reads files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/search/hit.h"

namespace reelkit::search {

inline constexpr size_t MAX_THUMBS = 40;

// The data URL of base/rel, or none when it lies outside `base`, is `base` itself or can't be
// read.
std::optional<std::string> data_url(const std::filesystem::path& base, std::string_view rel);

// Gives each of the first MAX_THUMBS hits its picture: the shot named by `shot_id`, else the
// file's shot covering `start_sec`; the matched extra frame (`frame_thumb`) when set, else the
// keyframe. Sets `thumb` and `shot_id` only when the picture was read. Index errors propagate.
void attach_thumbnails(index::Connection& conn, std::vector<SearchHit>& hits, const std::filesystem::path& thumbs_dir);

}  // namespace reelkit::search
