// The dialogue's capitalised and lower-case uses of query words (people::capitalised_uses), kept
// with the connection between searches for as long as the lines stay as they are: reading them
// was a tenth of a search's time, and the same words come back search after search (a quick
// answer and then the refined one, a query typed on). The counts kept hold at one value of the
// lines' change counter (GENERATION_MEANING, which every added, removed or rewritten line
// moves); any other value drops them. An index without the counters is read every time.
//
// Runs on the caller's connection, which keeps the counts (index::Connection::kept): one thread
// at a time, as the connection.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/sqlite.h"

namespace reelkit::search {

// At most this many words are kept per connection; past it they are all dropped and kept anew.
inline constexpr size_t MAX_KEPT_NAME_WORDS = 20000;

// As people::capitalised_uses(conn, words): (capitalised, lower-case) uses of each word.
std::vector<std::pair<int, int>> kept_capitalised_uses(index::Connection& conn, const std::vector<std::string>& words);

}  // namespace reelkit::search
