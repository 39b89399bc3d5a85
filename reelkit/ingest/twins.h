// Twin shots: the shots a file shares with another, already finished file of the same folder
// and library (openings, endings, recaps, previews), so that slow per-shot work can be copied
// from that file instead of being done again. A shot is another's twin when its picture-search
// vector reaches the picture model's "same picture" threshold, it lasts about as long, and a
// neighbouring shot also matches the neighbouring shot of the same other file: openings repeat
// as runs of shots, while two unrelated dark shots can look alike on their own.
//
// Only shots within EDGE_SEC of either end of a file are compared. Stateless: every call reads
// the index afresh through the caller's connection, inside the caller's unit of work, and may
// run on any thread; calls for different files may run at once. Nothing is caught: index
// errors and errors of the caller's `done` test reach the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/repo/records.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::ingest {

inline constexpr double EDGE_SEC = 240.0;
inline constexpr double LENGTH_SLACK_SEC = 0.3;
inline constexpr double LENGTH_SLACK_SHARE = 0.15;

// (shot id of this file, shot id of its twin in another file), in this file's shot order. A
// shot of this file occurs at most once; a twin may stand for several shots.
using Twins = std::vector<std::pair<std::string, std::string>>;

// Called with another file's asset id: true when that file's results (the ones the caller is
// about to copy) are complete, so that it may serve as a source of twins.
using DoneTest = std::function<bool(const std::string&)>;
// The cosine similarity at or above which two pictures of a model count as the same picture.
using SamePicture = std::function<double(const std::string& model_id)>;

// 0.95 for "siglip2-b16-256", 0.97 for "clip-vit-b32-q8" and for any other model id.
double default_same_picture(const std::string& model_id);

// The twins of `asset`'s edge shots among the edge shots of the finished files of its folder.
// `same_picture` left empty uses default_same_picture.
Twins find_twins(index::Connection& conn, const index::Asset& asset, const DoneTest& done,
                 const SamePicture& same_picture = {});

namespace detail {

struct EdgeShot {
  std::string id;
  int64_t idx = 0;
  double start_sec = 0;
  double end_sec = 0;
  std::string embedding;  // float16 bytes
};

// The file's shots with a vector of `model`, by idx, that start within EDGE_SEC of the start
// or end within EDGE_SEC of `duration` (strict comparisons).
std::vector<EdgeShot> edge_shots(index::Connection& conn, const std::string& asset_id, double duration,
                                 const std::string& model);
// Whether two shots last about as long.
bool same_length(const EdgeShot& a, const EdgeShot& b);
// The folder part of a path, as text.
std::string folder_of(const std::string& path);

}  // namespace detail

}  // namespace reelkit::ingest
