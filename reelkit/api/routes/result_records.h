// Search results as the routes send them: each hit's record (its dictionary form, its paths as
// the host names them and, where asked, the key a verdict names it by), and the answer's text
// around them. Each record's text is written straight from its hit, with its thumbnail's data
// URL copied once, into the answer: a tree of the records cost as much to build and walk as the
// rest of serving the answer, and forty thumbnails are most of its bytes. The text is exactly
// Response::json_body's of the answer with the records' dictionaries in it. What the search log
// keeps of the records is written as its stored text the same way, from the hits.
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
  std::vector<search::SearchHit> hits;  // their paths as the host names them
  std::vector<std::string> keys;        // hits[i]'s key; empty when the records carry none
  // What the search log keeps of each record, as the log stores it (the text of
  // feedback::logged_hits of the records); empty when the records carry no keys.
  std::string logged;
};

// A value, or null for none.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The records of `hits`; with `keys`, each carries its key, and the log's text is written.
ResultRecords result_records(const PathMap& paths, std::vector<search::SearchHit> hits, bool keys);

// The answer `out` as Response::json_body writes it, with `records` as its "results" (which
// `out` holds, as null, where they go).
Response json_body_with(const json& out, const ResultRecords& records, int status = 200);

}  // namespace reelkit::api::routes
