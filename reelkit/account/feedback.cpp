/*
 * Stores searches with a trimmed record of each result, attaches verdicts and uses to those
 * results, exports both as one JSON file, and scores stored test searches against a search
 * function the caller supplies. The text key built by result_key ties it together: a result
 * carries it into search_log, rate() accepts only a key found there, and export_searches joins the
 * feedback back on by search id and key. A search must therefore be logged before it can be rated.
 * Test searches are a separate path, from test_target through save_test to score_tests, and touch
 * neither the log nor the feedback.
 */
#include "reelkit/account/feedback.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/text.h"

namespace reelkit::feedback {

namespace fs = std::filesystem;
using index::Connection;
using index::Null;
using index::Row;
using index::Value;

namespace {

// The members a logged result keeps, in order. Nothing else of a result (snippet, thumbnails,
// paths, score) reaches the log.
const char* const LOGGED_MEMBERS[] = {"key", "asset_id", "start_sec", "end_sec", "kind", "shot_id", "match"};

// Stored columns only need to read back as the same values.
std::string stored_json(const json& value) { return util::py_dumps(value); }

// A string comes back bare, without JSON quotes, so a key built from a record equals one built
// from plain strings; any other value becomes its JSON text.
std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : util::py_dumps(value);
}

// Only an absent text becomes NULL; an empty string is stored as an empty string.
Value opt_value(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(Null{});
}

}  // namespace

// The base class is initialised before the members, so its message reads both parameters before
// they are moved from.
UnknownResult::UnknownResult(std::string search_id_, std::string key_)
    : std::out_of_range(search_id_ + " / " + key_), search_id(std::move(search_id_)), key(std::move(key_)) {}

std::string result_key(const std::string& asset_id, double start_sec, const std::string& kind) {
  return asset_id + "@" + util::format_fixed(start_sec, 2) + "@" + kind;
}

// The three members are required here: at() throws when one is missing, unlike logged_hits, which
// fills gaps with null.
std::string result_key(const json& hit) {
  return result_key(text_of(hit.at("asset_id")), hit.at("start_sec").get<double>(), text_of(hit.at("kind")));
}

std::string log_search(Connection& conn, const std::string& query, const json& filters, const json& hits,
                       const std::optional<json>& timings) {
  std::string id = util::uuid4();
  log_search_as(conn, id, query, filters, hits, timings);
  return id;
}

// Produces exactly one record per hit, even for a hit that is not an object (all members null), so
// positions in the log match the positions shown. The export derives its ranks from those
// positions.
json logged_hits(const json& hits) {
  json logged = json::array();
  for (const json& hit : hits) {
    json record = json::object();
    for (const char* member : LOGGED_MEMBERS) {
      // The end iterator stands for both "not an object" and "member missing", so one test below
      // covers the two cases.
      auto it = hit.is_object() ? hit.find(member) : hit.end();
      record[member] = it != hit.end() ? *it : json(nullptr);
    }
    logged.push_back(std::move(record));
  }
  return logged;
}

LoggedSearch logged_search(std::string id, std::string query, const json& filters, const json& hits,
                           const std::optional<json>& timings) {
  return logged_search_stored(std::move(id), std::move(query), filters, stored_json(logged_hits(hits)), timings);
}

// Every way of logging a search ends up here, so filters and timings are turned into text in one
// place. The results are taken as finished text and are not checked.
LoggedSearch logged_search_stored(std::string id, std::string query, const json& filters, std::string results,
                                  const std::optional<json>& timings) {
  LoggedSearch row{std::move(id), std::move(query), stored_json(filters), std::move(results), {}};
  // A JSON null, {} and [] all leave the column NULL, which the export turns back into null.
  if (timings && !timings->is_null() && !timings->empty()) row.timings = stored_json(*timings);
  return row;
}

void insert_logged(Connection& conn, const LoggedSearch& row) {
  conn.execute("INSERT INTO search_log (id, query, filters, results, timings) VALUES (?, ?, ?, ?, ?)",
               {row.id, row.query, row.filters, row.results, opt_value(row.timings)});
}

void log_search_as(Connection& conn, const std::string& id, const std::string& query, const json& filters,
                   const json& hits, const std::optional<json>& timings) {
  insert_logged(conn, logged_search(id, query, filters, hits, timings));
}

// Looks the key up in the logged results first, then upserts one row per search and key. Verdict
// and use count live in the same row but are changed separately, so neither kind of call disturbs
// the other's value.
void rate(Connection& conn, const std::string& search_id, const std::string& key, const std::string& verdict) {
  auto row = conn.query_one("SELECT results FROM search_log WHERE id = ?", {search_id});
  bool shown = false;
  // An unknown search leaves `shown` false and so ends in the same exception as an unknown key.
  if (row) {
    json results = json::parse(row->text("results"));
    for (const json& r : results) {
      // A result logged without a key holds null here and can never be matched, hence the type
      // check before reading the string.
      auto it = r.find("key");
      if (it != r.end() && it->is_string() && it->get<std::string>() == key) {
        shown = true;
        break;
      }
    }
  }
  // This must stay ahead of both writes, so that a failed call leaves no feedback row behind.
  if (!shown) throw UnknownResult(search_id, key);

  if (verdict == "used") {
    // The first use inserts 1 and later ones add to the stored number inside SQL, with no read
    // beforehand. The conflict clause needs a unique constraint on (search_id, result_key).
    conn.execute(
        "INSERT INTO result_feedback (search_id, result_key, used) VALUES (?, ?, 1) "
        "ON CONFLICT (search_id, result_key) DO UPDATE SET used = used + 1, updated_at = datetime('now')",
        {search_id, key});
    return;
  }
  // Clearing writes NULL instead of deleting the row, so the count survives: after two uses,
  // "right" and then "clear", the row has no verdict and used = 2.
  Value stored = verdict == "clear" ? Value(Null{}) : Value(verdict);
  conn.execute(
      "INSERT INTO result_feedback (search_id, result_key, verdict) VALUES (?, ?, ?) "
      "ON CONFLICT (search_id, result_key) DO UPDATE SET verdict = excluded.verdict, updated_at = datetime('now')",
      {search_id, key, stored});
}

json ExportedSearch::to_json() const {
  json o = json::object();
  o["id"] = id;
  o["time"] = time;
  o["query"] = query;
  o["filters"] = filters;
  o["results"] = results;
  o["timings"] = timings;
  return o;
}

std::vector<ExportedSearch> export_searches(Connection& conn) {
  struct Feedback {
    std::optional<std::string> verdict;
    int64_t used = 0;
  };
  // All feedback is read once into a map, which spares a query for each result. The map is not
  // changed afterwards, so the pointers taken into it below stay valid.
  std::map<std::pair<std::string, std::string>, Feedback> feedback;
  for (const Row& r : conn.query("SELECT search_id, result_key, verdict, used FROM result_feedback"))
    feedback[{r.text(0), r.text(1)}] = Feedback{r.opt_text(2), r.integer(3)};

  std::vector<ExportedSearch> out;
  // created_at has a resolution of one second, so rowid decides between searches logged within the
  // same second.
  for (const Row& r :
       conn.query("SELECT id, created_at, query, filters, results, timings FROM search_log ORDER BY created_at, rowid")) {
    ExportedSearch s;
    s.id = r.text(0);
    s.time = r.text(1);
    s.query = r.text(2);
    s.filters = json::parse(r.text(3));
    int64_t rank = 0;
    for (const json& logged : json::parse(r.text(4))) {
      json result = logged;
      // Counted for every logged result, with or without feedback, so the first is 1 and no rank
      // is skipped.
      ++rank;
      const Feedback* fb = nullptr;
      auto key = logged.find("key");
      if (key != logged.end() && key->is_string()) {
        auto it = feedback.find({s.id, key->get<std::string>()});
        if (it != feedback.end()) fb = &it->second;
      }
      result["rank"] = rank;
      // Feedback may exist without a verdict, after a use alone or a clearing; that exports as
      // null next to the real count.
      result["verdict"] = fb && fb->verdict ? json(*fb->verdict) : json(nullptr);
      result["used"] = fb ? fb->used : 0;
      s.results.push_back(std::move(result));
    }
    std::optional<std::string> timings = r.opt_text(5);
    s.timings = timings && !timings->empty() ? json::parse(*timings) : json(nullptr);
    out.push_back(std::move(s));
  }
  return out;
}

// Works on the exported records, where a cleared verdict is null and so is not counted.
size_t count_rated(const std::vector<ExportedSearch>& searches) {
  size_t rated = 0;
  for (const ExportedSearch& s : searches)
    for (const json& r : s.results)
      if (r.contains("verdict") && !r["verdict"].is_null()) ++rated;
  return rated;
}

size_t write_feedback_file(const fs::path& path, const std::vector<ExportedSearch>& searches) {
  // The file must land where it was asked for: a folder that does not exist is the caller's
  // mistake, not something to create.
  fs::path folder = fs::absolute(path).parent_path();
  // The path was made absolute first because a bare name such as "out.json" has an empty parent;
  // this way the current folder is checked.
  if (!fs::is_directory(folder))
    throw std::system_error(ENOENT, std::generic_category(), "cannot write " + path.string() + ": no folder " + folder.string());
  json all = json::array();
  for (const ExportedSearch& s : searches) all.push_back(s.to_json());
  util::DumpOptions options;
  options.indent = 1;
  options.ensure_ascii = false;
  std::string text = util::py_dumps(all, options);
  // JSON text holds no raw line breaks inside strings, so every "\n" is a line end.
  std::string crlf;
  // The extra eighth is only an estimate of the carriage returns to come; more of them just makes
  // the string grow.
  crlf.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  util::write_file_atomic(path, crlf);
  return count_rated(searches);
}

// An absent text or thumb_path is left out of the object, not written as null.
json TestTarget::to_json() const {
  json o = json::object();
  o["kind"] = kind;
  o["asset_id"] = asset_id;
  o["start_sec"] = start_sec;
  o["end_sec"] = end_sec;
  o["path"] = path;
  if (text) o["text"] = *text;
  if (thumb_path) o["thumb_path"] = *thumb_path;
  return o;
}

std::optional<TestTarget> test_target(Connection& conn, const std::string& kind,
                                      const std::optional<std::string>& library_id) {
  // Bound once and used twice in each query: NULL makes the first half of the condition true,
  // which lifts the library filter.
  Value library = opt_value(library_id);
  TestTarget t;
  t.kind = kind;
  // With a minimum of four words the query asks for three blanks: "close the door now" has three
  // and qualifies, "close the door" has two and does not.
  if (kind == "dialogue") {
    // Words are counted by their separating blanks: at least MIN_LINE_WORDS - 1 of them.
    auto row = conn.query_one(
        "SELECT u.asset_id, u.start_sec, u.end_sec, m.path, u.text FROM utterances u"
        " JOIN media_assets m ON m.id = u.asset_id"
        " WHERE (?1 IS NULL OR m.library_id = ?1) AND u.source != 'translation'"
        " AND length(u.text) - length(replace(u.text, ' ', '')) >= ?2"
        " ORDER BY random() LIMIT 1",
        {library, int64_t{MIN_LINE_WORDS - 1}});
    if (!row) return std::nullopt;
    t.text = row->text(4);
    t.asset_id = row->text(0);
    t.start_sec = row->real(1);
    t.end_sec = row->real(2);
    t.path = row->text(3);
    return t;
  }
  // Every kind other than "dialogue" arrives here, and the caller's kind is returned unchanged in
  // the target.
  auto row = conn.query_one(
      "SELECT s.asset_id, s.start_sec, s.end_sec, m.path, s.thumb_path FROM shots s"
      " JOIN media_assets m ON m.id = s.asset_id"
      " WHERE (?1 IS NULL OR m.library_id = ?1) AND s.end_sec - s.start_sec >= 1.0"
      " ORDER BY random() LIMIT 1",
      {library});
  if (!row) return std::nullopt;
  t.thumb_path = row->text(4);
  t.asset_id = row->text(0);
  t.start_sec = row->real(1);
  t.end_sec = row->real(2);
  t.path = row->text(3);
  return t;
}

std::string save_test(Connection& conn, const std::string& query, const std::string& kind,
                      const std::string& asset_id, double start, double end) {
  std::string id = util::uuid4();
  conn.execute("INSERT INTO test_searches (id, query, kind, asset_id, start_sec, end_sec) VALUES (?, ?, ?, ?, ?, ?)",
               {id, util::strip(query), kind, asset_id, start, end});
  return id;
}

std::optional<int> test_rank(const std::vector<HitSpan>& hits, const std::string& asset_id, double start,
                             double end, size_t limit) {
  size_t n = std::min(limit, hits.size());
  for (size_t i = 0; i < n; ++i) {
    const HitSpan& h = hits[i];
    // A missing or zero end falls back to the start, and the 0.1 s minimum then gives the hit some
    // width. For a target of 10 to 12, a hit at 9.95 without an end spans to 10.05 and matches,
    // while a hit starting at 12 does not.
    double own_end = h.end_sec && *h.end_sec != 0 ? *h.end_sec : h.start_sec;
    double span_end = std::max(own_end, h.start_sec + 0.1);
    if (h.asset_id == asset_id && h.start_sec < end && span_end > start) return static_cast<int>(i + 1);
  }
  return std::nullopt;
}

// Ranks come from test_rank with its default limit of 10, so a target found in eleventh place
// counts as a miss in both scores.
std::vector<std::pair<std::string, TestScore>> score_tests(Connection& conn, const SearchFn& search) {
  struct Tally {
    std::vector<double> reciprocal;
    int found = 0;
  };
  // A vector searched linearly, not a map, because the answer keeps the kinds in order of first
  // appearance.
  std::vector<std::pair<std::string, Tally>> tallies;
  for (const Row& r :
       conn.query("SELECT query, kind, asset_id, start_sec, end_sec FROM test_searches ORDER BY created_at, rowid")) {
    std::string kind = r.text(1);
    std::optional<int> rank = test_rank(search(r.text(0), kind), r.text(2), r.real(3), r.real(4));
    auto it = std::find_if(tallies.begin(), tallies.end(), [&](const auto& t) { return t.first == kind; });
    if (it == tallies.end()) it = tallies.insert(tallies.end(), {kind, Tally{}});
    // A miss adds 0 instead of being skipped, so it still lowers the mean.
    it->second.reciprocal.push_back(rank ? 1.0 / *rank : 0.0);
    if (rank) ++it->second.found;
  }
  std::vector<std::pair<std::string, TestScore>> scores;
  for (const auto& [kind, t] : tallies) {
    double sum = 0;
    for (double x : t.reciprocal) sum += x;
    // Never zero, since a tally is created only when a value is about to be added to it. Ranks 1,
    // 4 and a miss give (1 + 0.25 + 0) / 3 = 0.417 for mrr and 2 / 3 = 0.667 for top10.
    double n = static_cast<double>(t.reciprocal.size());
    scores.push_back({kind, TestScore{static_cast<int>(t.reciprocal.size()), util::round_half_even(sum / n, 3),
                                      util::round_half_even(t.found / n, 3)}});
  }
  return scores;
}

}  // namespace reelkit::feedback
