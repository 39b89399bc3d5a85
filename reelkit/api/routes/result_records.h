// Search results as the routes send them: each hit's record (its dictionary form, its paths as
// the host names them and, where asked, the key a verdict names it by), and the answer's text
// around them. The records leave the thumbnails' data URLs out and the answer's text takes
// them from the hits as they are: forty of them are most of an answer's bytes, and each copy of
// them (into the record, the answer's tree, its text) cost as much as the rest of the answer.
// The text is exactly Response::json_body's of the answer with the thumbnails in its records.
//
// Plain functions of the caller's values; no shared state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reelkit/api/http.h"
#include "reelkit/search/hit.h"
#include "reelkit/settings/paths.h"

namespace reelkit::api::routes {

struct ResultRecords {
  json rows = json::array();                       // the records, each with "thumb" null
  std::vector<std::optional<std::string>> thumbs;  // rows[i]'s thumbnail
};

// The records of `hits` (their thumbnails moved out of them).
ResultRecords result_records(const PathMap& paths, std::vector<search::SearchHit> hits, bool keys);

// The answer `out` as Response::json_body writes it, with `records` as its "results" (which
// `out` holds, as null, where they go).
Response json_body_with(const json& out, const ResultRecords& records, int status = 200);

}  // namespace reelkit::api::routes
