// Who says a line: the lines of one file sorted into voice groups by their voice vectors, each
// group tied to the named character most often on screen while that voice speaks (when that is
// clear), and the two questions search asks of the ties: which lines a character says, and which
// results are said in somebody else's voice.
//
// The voice vectors themselves (features, audio reading, the speaker model) live in
// reelkit/models/voices.h; the constants of both halves are there too.
//
// Nothing here keeps state. The functions that touch the index take the caller's open
// connection and commit nothing; they run on the caller's thread. In every query, ids and names
// are bound parameters, lists bound in chunks of at most 500.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/models/voices.h"

namespace reelkit::ingest::voices {

using models::voices::MIN_FILE_LINES;
using models::voices::MIN_LINE_SEC;
using models::voices::MODEL_ID;

inline constexpr double JOIN = 0.45;
inline constexpr int LINK_MIN_LINES = 8;
inline constexpr double LINK_SHARE = 0.3;
inline constexpr double LINK_LIFT = 1.15;

// One voice per row of `vecs` (rows x width, unit rows), greedily, in one pass.
struct Groups {
  std::vector<int> labels;                  // group index of every row, dense from 0
  std::vector<std::vector<float>> centres;  // each group's average voice, unit length
};
Groups group(const std::vector<std::vector<float>>& vecs, double join = JOIN);

// Rewrites character_id and confidence of the file's voice groups that have voiced lines;
// returns how many were tied. A file without voiced lines: 0, nothing written.
int link_voices(index::Connection& conn, const std::string& asset_id);

// (file id, line start rounded to 2 decimals).
using LineKey = std::pair<std::string, double>;

// The lines whose voice group is tied to a character named (ASCII case aside) like one of
// `character_ids`, merged characters' ties left out.
std::set<LineKey> lines_by(index::Connection& conn, const std::vector<std::string>& character_ids);

// What voice_owners reads of a search hit.
struct HitRef {
  std::string asset_id;
  double start_sec = 0;
};
// The hits whose line (a line of the same file starting less than 0.05 s away) is said in the
// voice of a character not named like any of `exclude`.
std::set<LineKey> voice_owners(index::Connection& conn, const std::vector<HitRef>& hits,
                               const std::vector<std::string>& exclude);

// Both sides of a look-up round the same way: Python's round(x, 2).
double line_start_key(double start_sec);

}  // namespace reelkit::ingest::voices
