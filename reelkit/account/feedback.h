// The search log, the user's verdicts on results, and test searches: every search the panel
// shows is logged with every result it showed, verdicts and uses are recorded against a
// result's key, and test searches (a moment of the user's footage and how the user would
// search for it) are stored and scored against the current search. Everything lives in the
// index (tables search_log, result_feedback, test_searches) and never leaves the PC.
//
// Ownership: plain functions over the caller's index connection (one unit of work from the
// index store's session); none commits, so the caller's unit of work commits or rolls back as a
// whole. The module keeps no state; any thread may call it with its own connection. A use is
// counted by one UPDATE, so concurrent uses of one result all count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::feedback {

using util::json;

// Verdicts a user can give; rate() also takes "clear" (remove the verdict) and "used".
inline const std::set<std::string> VERDICTS = {"right", "wrong", "unsure"};
// The fewest words a line of dialogue needs to be offered as a test target.
inline constexpr int MIN_LINE_WORDS = 4;

// A verdict or use names a search or a result that is not in the log. what() is the search id
// and the key joined by " / "; DESCRIPTION is the sentence for the user.
class UnknownResult : public std::out_of_range {
 public:
  static constexpr const char* DESCRIPTION = "The search or the result isn't in the log.";
  UnknownResult(std::string search_id, std::string key);
  const std::string search_id;
  const std::string key;
};

// The key the panel and the log share for one result: asset id, "@", the start with two
// decimals (rounded from the stored double: 7.005 gives 7.00, 12.345 gives 12.35), "@", kind.
std::string result_key(const std::string& asset_id, double start_sec, const std::string& kind);
// The same from a result record holding "asset_id", "start_sec" and "kind".
std::string result_key(const json& hit);

// Logs one search and returns its new id. `hits` is the array of result records as answered
// (each already carrying its "key"); of each, only key, asset_id, start_sec, end_sec, kind,
// shot_id and match are kept (null where missing). Empty or absent timings are stored as NULL.
std::string log_search(index::Connection& conn, const std::string& query, const json& filters, const json& hits,
                       const std::optional<json>& timings = std::nullopt);
// Of each result record, what the log keeps of it (as log_search keeps it).
json logged_hits(const json& hits);
// The same under an id the caller made (a uuid4), for a row written after its id was answered.
void log_search_as(index::Connection& conn, const std::string& id, const std::string& query, const json& filters,
                   const json& hits, const std::optional<json>& timings = std::nullopt);
// One search's row as log_search stores it, its columns already written as text: a row kept
// for a later write holds a few kilobytes instead of the records' trees.
struct LoggedSearch {
  std::string id, query, filters, results;
  std::optional<std::string> timings;  // none: NULL
};
LoggedSearch logged_search(std::string id, std::string query, const json& filters, const json& hits,
                           const std::optional<json>& timings = std::nullopt);
// The same with the results already written as the log stores them (the text of logged_hits).
LoggedSearch logged_search_stored(std::string id, std::string query, const json& filters, std::string results,
                                  const std::optional<json>& timings = std::nullopt);
void insert_logged(index::Connection& conn, const LoggedSearch& row);

// Records a verdict ("right", "wrong", "unsure", or any other text as given), a clearing
// ("clear") or a use ("used") for one logged result. Throws UnknownResult, writing nothing,
// when the search or the key is not in the log.
void rate(index::Connection& conn, const std::string& search_id, const std::string& key, const std::string& verdict);

// One logged search with the verdicts on its results.
struct ExportedSearch {
  std::string id;
  std::string time;  // the log's created_at, UTC "YYYY-MM-DD HH:MM:SS"
  std::string query;
  json filters;
  // One object per result in the order shown: the logged members, then "rank" (from 1),
  // "verdict" (text or null) and "used" (count, 0 without feedback).
  json results = json::array();
  json timings;  // null when none was logged

  // {"id", "time", "query", "filters", "results", "timings"} in that order.
  json to_json() const;
};

// Every logged search, oldest first (ties in the order they were logged).
std::vector<ExportedSearch> export_searches(index::Connection& conn);

// Results given a verdict, over all searches (a use alone does not count).
size_t count_rated(const std::vector<ExportedSearch>& searches);

// Writes the feedback file: one JSON array, one item per line indented by one blank per level,
// CR LF line ends, UTF-8 with non-ASCII characters as they are. An existing file is replaced
// whole; a missing folder is an error and nothing is written. Returns count_rated(searches).
size_t write_feedback_file(const std::filesystem::path& path, const std::vector<ExportedSearch>& searches);

// A random moment offered for a test search.
struct TestTarget {
  std::string kind;
  std::string asset_id;
  double start_sec = 0;
  double end_sec = 0;
  std::string path;                       // the file as the agent sees it
  std::optional<std::string> text;        // "dialogue": the line
  std::optional<std::string> thumb_path;  // otherwise: the shot's thumbnail, relative to the thumbnails folder

  // kind, asset_id, start_sec, end_sec, path, then text or thumb_path.
  json to_json() const;
};

// A uniformly random line of at least MIN_LINE_WORDS words that is no translation ("dialogue"),
// or shot of at least 1 s (any other kind), in `library_id` when given; none when nothing
// qualifies.
std::optional<TestTarget> test_target(index::Connection& conn, const std::string& kind,
                                      const std::optional<std::string>& library_id = std::nullopt);

// Stores a test search (the query stripped of surrounding white space) and returns its id.
std::string save_test(index::Connection& conn, const std::string& query, const std::string& kind,
                      const std::string& asset_id, double start, double end);

// What scoring reads of a search result.
struct HitSpan {
  std::string asset_id;
  double start_sec = 0;
  std::optional<double> end_sec;
};

// The 1-based position of the first of the first `limit` hits in the same file whose span
// overlaps [start, end) strictly; a hit spans from its start to the larger of its end (its start
// when it has none or 0) and its start + 0.1 s. None when no such hit.
std::optional<int> test_rank(const std::vector<HitSpan>& hits, const std::string& asset_id, double start,
                             double end, size_t limit = 10);

struct TestScore {
  int searches = 0;
  double mrr = 0;    // mean reciprocal rank, rounded to 3 decimals
  double top10 = 0;  // share found in the first 10 results, rounded to 3 decimals
  bool operator==(const TestScore&) const = default;
};

// Runs one search: (query, tab kind) -> results, best first.
using SearchFn = std::function<std::vector<HitSpan>(const std::string& query, const std::string& kind)>;

// Every stored test search run through `search`, scored per kind; kinds in the order their
// first test search was created. No test searches: empty. Errors of `search` pass through.
std::vector<std::pair<std::string, TestScore>> score_tests(index::Connection& conn, const SearchFn& search);

}  // namespace reelkit::feedback
