// Picture-vector backfill: gives every shot of a library a picture-search vector of the
// current picture model, re-embedding the stored keyframe thumbnails (no video is decoded)
// when the model changed or a shot was never embedded. Called once per scan job on its thread,
// after the quick pass; the composition root's ScanHooks::backfill_embeddings calls it.
// Stateless; one short unit of work reads the to-do list and one per batch stores the vectors
// with the job's progress text, so a stopped backfill keeps what it stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "reelkit/index/database.h"
#include "reelkit/models/base.h"

namespace reelkit::ingest {

// Returns how many shots needed a vector at the start (those whose thumbnail is missing
// included: they keep their old vector and come up again next time). `checkpoint` runs before
// every batch of BACKFILL_BATCH pictures and may raise JobCancelled. The job's detail reads
// "Updating visual search (<done>/<total> shots)" after each stored batch.
int64_t backfill_embeddings(const index::Database& db, const std::filesystem::path& thumbs_dir,
                            models::ImageEmbedder& embedder, const std::string& job_id, const std::string& lib_id,
                            const std::function<void()>& checkpoint);

}  // namespace reelkit::ingest
