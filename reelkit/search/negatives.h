// Minus-words: "fight -indoors", "crying -“big city”", "rain -old tom". A word or quoted phrase
// after "-" leaves the search text and drops every result that mentions it: in its line or
// shot description, its tags, its characters, its show or its file name. A known multi-word
// show or character name after "-" counts whole without quotes. Matching is case-folded and by
// word start, so "-indoor" also drops "indoors".
//
// Stateless: known names and shot texts live for one call. Every call uses the caller's
// connection on the caller's thread; errors of the index reach the caller.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/search/hit.h"

namespace reelkit::search {

// (the search without its minus-words, the case-folded terms in query order). Reads the index
// only for an unquoted minus-word; a query without "-" comes back exactly as typed.
std::pair<std::string, std::vector<std::string>> split_negatives(index::Connection& conn, const std::string& q);

// The hits that mention none of the terms, in their order; with no terms, `hits` untouched.
std::vector<SearchHit> exclude(index::Connection& conn, std::vector<SearchHit> hits,
                               const std::vector<std::string>& terms);

namespace detail {
// Multi-word show and character names, longest first.
std::vector<std::string> known_names(index::Connection& conn);
// The case-folded text a term is looked for in; `shots` caches shot texts by id for one call.
std::string hit_text(index::Connection& conn, const SearchHit& h, std::map<std::string, std::string>& shots);
}  // namespace detail

}  // namespace reelkit::search
