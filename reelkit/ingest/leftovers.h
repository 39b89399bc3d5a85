// What a scan that was cut short leaves in the cache folder: the subtitle extractor's "subs-"
// work folders (each run removes its own, so any found at start-up belong to a process that
// ended mid-run). Call only while no scan of this data folder runs (at the agent's start).
#pragma once

#include <filesystem>

namespace reelkit::ingest {

// Removes every folder named "subs-..." directly inside `cache_dir`; returns how many. A missing
// cache folder is no error; a folder that cannot be removed throws filesystem_error.
int remove_leftover_work(const std::filesystem::path& cache_dir);

}  // namespace reelkit::ingest
