#include "reelkit/ingest/leftovers.h"

#include <vector>

namespace reelkit::ingest {

namespace fs = std::filesystem;

int remove_leftover_work(const fs::path& cache_dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    // A link is never followed: only real folders of ours are removed.
    if (name.rfind("subs-", 0) == 0 && it->is_directory(kind) && !it->is_symlink(kind)) found.push_back(it->path());
  }
  for (const auto& p : found) fs::remove_all(p);
  return static_cast<int>(found.size());
}

}  // namespace reelkit::ingest
