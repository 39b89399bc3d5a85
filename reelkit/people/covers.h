// Show covers for the show search: each show's medium cover, re-encoded once and kept as
// "<AniList number>.jpg" in the covers folder, then handed to the panel as a data URL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/util/task_pool.h"

namespace reelkit::people {

// Downloads the picture behind one cover address. The agent's is `AniList::portrait` of a
// client of its own, which keeps addresses on the service's image hosts.
using CoverFetch = std::function<std::string(const std::string& address)>;

struct CoverJob {
  int64_t show_id = 0;
  std::string address;
};

// Makes `folder`/"<show_id>.jpg" from the picture at `address` unless it is already there.
// The picture is written under a name no other writer uses and renamed over the cover, so two
// searches for one show each leave a whole file, and a reader never sees a half-written one.
// Throws when the download, the decoding or the writing fails.
void store_cover(const std::filesystem::path& folder, int64_t show_id, const std::string& address,
                 const CoverFetch& fetch);

// The covers of `jobs` as data URLs, in the same order. The downloads run side by side on
// `pool`, the agent's one pool for them (one fetch function from `make_fetch` each), and the
// answer waits at most `wait_seconds` for them in all: a cover that failed, that the pool had no
// room for, or that isn't ready by then, is none. A late download carries on and lands in the
// folder, ready for the next search; one still queued when the pool stops is not made.
std::vector<std::optional<std::string>> fetch_covers(util::TaskPool& pool, const std::filesystem::path& folder,
                                                     const std::vector<CoverJob>& jobs,
                                                     const std::function<CoverFetch()>& make_fetch,
                                                     double wait_seconds);

}  // namespace reelkit::people
