// Tags are short phrases written by the picture tagger, best first; a query matches a shot
// when its tags cover at least half the query's meaningful words, by five-letter prefix so
// that "fall" finds "falling" without a stemmer deciding it.
#include <algorithm>

#include "reelkit/models/tagger.h"
#include "reelkit/search/characters.h"
#include "reelkit/search/scope.h"
#include "reelkit/util/text.h"

namespace reelkit::search {

const std::set<std::string> _STOP = {"a",     "an",    "and",    "are",   "at",  "clip", "clips", "from",
                                     "in",    "is",    "of",     "on",    "or",  "scene", "scenes", "shot",
                                     "shots", "the",   "to",     "when",  "where", "who", "with"};

namespace {

const util::Regex& word_re() {
  static const util::Regex re("\\w+");
  return re;
}

std::vector<std::string> words_of(const std::string& lowered) {
  std::vector<std::string> out;
  for (const auto& m : word_re().finditer(lowered)) out.push_back(m.str());
  return out;
}

// The first five characters (code points) of a word.
std::string prefix5(const std::string& w) {
  const std::u32string u = util::to_u32(w);
  return util::from_u32(std::u32string_view(u).substr(0, 5));
}

}  // namespace

std::vector<std::string> _query_words(const std::string& q) {
  std::vector<std::string> out;
  for (auto& w : words_of(util::lower(q)))
    if (!_STOP.count(w) && util::char_count(w) > 1) out.push_back(std::move(w));
  return out;
}

std::optional<std::string> _tag_query(const std::string& q) {
  std::string out;
  // Words are runs of word characters, so none holds a double quote or an FTS5 operator.
  for (const auto& w : _query_words(q)) out += (out.empty() ? "\"" : " OR \"") + w + "\"";
  if (out.empty()) return std::nullopt;
  return out;
}

int _coverage(const std::optional<std::string>& tags, const std::vector<std::string>& words) {
  const auto tag_words = words_of(util::lower(tags.value_or("")));
  int n = 0;
  for (const auto& w : words) {
    const std::string p = prefix5(w);
    if (std::any_of(tag_words.begin(), tag_words.end(), [&](const std::string& t) { return t.rfind(p, 0) == 0; }))
      ++n;
  }
  return n;
}

std::string _matched_tags(const std::optional<std::string>& tags, const std::string& q) {
  std::set<std::string> qwords;
  for (auto& w : words_of(util::lower(q)))
    if (!_STOP.count(w)) qwords.insert(std::move(w));
  std::vector<std::string> matched, others;
  for (const auto& part : models::tagger::clean_tags(tags, 25)) {
    const auto own = words_of(util::lower(part));
    const bool hit = std::any_of(own.begin(), own.end(), [&](const std::string& w) { return qwords.count(w) > 0; });
    (hit ? matched : others).push_back(part);
  }
  const size_t fill = 6 - std::min<size_t>(matched.size(), 6);
  for (size_t i = 0; i < others.size() && i < fill; ++i) matched.push_back(others[i]);
  std::string out;
  for (size_t i = 0; i < matched.size(); ++i) out += (i ? ", " : "") + matched[i];
  return out;
}

std::vector<SearchHit> tag_search(index::Connection& conn, const std::string& q,
                                  const std::optional<std::string>& library_id, int limit,
                                  const std::optional<std::unordered_set<std::string>>& within) {
  const auto fts = _tag_query(q);
  if (!fts) return {};
  const auto [scope_sql, scope_ids] = sql_clause("a.id");
  std::vector<index::Value> params{*fts};
  const index::Value lib = library_id ? index::Value(*library_id) : index::Value(index::Null{});
  params.push_back(lib);
  params.push_back(lib);
  params.insert(params.end(), scope_ids.begin(), scope_ids.end());
  params.emplace_back(static_cast<int64_t>(limit) * 4);
  const auto rows = conn.query(
      "SELECT s.id, s.asset_id, s.start_sec, s.end_sec, s.tags, a.path, a.library_id,\n"
      "bm25(shot_tags_fts) AS rank\n"
      "FROM shot_tags_fts JOIN shots s ON s.rowid = shot_tags_fts.rowid\n"
      "JOIN media_assets a ON a.id = s.asset_id\n"
      "WHERE shot_tags_fts MATCH ? AND (? IS NULL OR a.library_id = ?)" +
          scope_sql + "\nORDER BY rank LIMIT ?",
      params);
  const auto words = _query_words(q);
  const int need = (static_cast<int>(words.size()) + 1) / 2;
  std::vector<SearchHit> out;
  for (const auto& r : rows) {
    if (static_cast<int>(out.size()) >= limit) break;
    const std::string sid = r.text("id");
    if (within && !within->count(sid)) continue;
    const auto tags = r.opt_text("tags");
    if (_coverage(tags, words) < need) continue;
    SearchHit h(r.text("asset_id"), r.text("path"), r.real("start_sec"), r.real("end_sec"), KIND_VISUAL,
                _matched_tags(tags, q), -r.real("rank"));
    h.shot_id = sid;
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<std::unordered_set<std::string>> _tagged_shots(index::Connection& conn,
                                                           const std::vector<std::string>& words) {
  std::vector<std::unordered_set<std::string>> out;
  for (const auto& w : words) {
    std::string whole = w;
    whole.erase(std::remove(whole.begin(), whole.end(), '"'), whole.end());
    std::string p = prefix5(whole);
    // The index keeps Porter stems ("crying" is held as "cri", "smile" as "smil"), which a
    // five-letter prefix such as "cryin"* never reaches. The whole word, quoted, is stemmed by
    // the same tokenizer, so it meets every form of itself ("raining" finds "rain"); the
    // prefix still finds longer tags ("fall" finds "fallen").
    std::unordered_set<std::string> ids;
    if (!whole.empty()) {
      try {
        for (const auto& r : conn.query(
                 "SELECT s.id FROM shot_tags_fts f JOIN shots s ON s.rowid = f.rowid\nWHERE shot_tags_fts MATCH ?",
                 {"\"" + whole + "\" OR \"" + p + "\"*"}))
          ids.insert(r.text(0));
      } catch (const index::SqliteError&) {
        // A word the full-text syntax refuses matches nothing; the other words still count.
        ids.clear();
      }
    }
    out.push_back(std::move(ids));
  }
  return out;
}

}  // namespace reelkit::search
