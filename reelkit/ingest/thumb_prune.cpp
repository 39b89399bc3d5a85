#include "reelkit/ingest/thumb_prune.h"

#include <cctype>
#include <set>
#include <string>
#include <system_error>

namespace reelkit::ingest {

namespace fs = std::filesystem;

bool looks_like_asset_id(std::string_view name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

int64_t prune_thumbnails(const index::Database& db, const fs::path& thumbs_dir) {
  if (!fs::is_directory(thumbs_dir)) return 0;
  // Taken before the ids: anything written after it may belong to a file added since.
  const auto read_at = fs::file_time_type::clock::now();
  std::set<std::string> ids = db.session([](index::Connection& c) {
    std::set<std::string> out;
    for (const auto& row : c.query("SELECT id FROM media_assets")) out.insert(row.text(0));
    return out;
  });

  int64_t count = 0;
  for (const auto& entry : fs::directory_iterator(thumbs_dir)) {
    std::string name = entry.path().filename().string();
    if (!entry.is_directory() || entry.is_symlink()) continue;  // a link is never followed
    // The visual stage's working folders (".staging-<id>", ".old-<id>") go with their file.
    std::string_view id = name;
    for (std::string_view prefix : {".staging-", ".old-"})
      if (id.substr(0, prefix.size()) == prefix) id.remove_prefix(prefix.size());
    if (!looks_like_asset_id(id) || ids.count(std::string(id))) continue;
    std::error_code ec;
    auto changed = fs::last_write_time(entry.path(), ec);
    if (ec || changed >= read_at) continue;
    ++count;
    fs::remove_all(entry.path(), ec);  // removes links inside, never what they point at
  }
  return count;
}

}  // namespace reelkit::ingest
