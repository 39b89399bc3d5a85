#include "reelkit/search/keyword.h"

#include <algorithm>
#include <map>
#include <set>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "reelkit/index/full_text.h"
#include "reelkit/index/read_snapshot.h"
#include "reelkit/index/repo/records.h"
#include "reelkit/index/substrings.h"
#include "reelkit/search/scope.h"
#include "reelkit/util/text.h"

namespace reelkit::search {
namespace {

const util::Regex& token_re() {
  static const util::Regex re("\\w+");
  return re;
}

std::vector<std::string> tokens(std::string_view q) {
  std::vector<std::string> out;
  for (const auto& m : token_re().finditer(q)) out.push_back(m.str());
  return out;
}

std::string kind_of_source(const std::string& source) {
  if (source == "subtitle") return KIND_SUBTITLE;
  return KIND_DIALOGUE;  // "transcript", "translation" and anything else
}

// The file's name after its last separator, for the library of individually added files,
// whose root is a label rather than a folder the path starts with.
constexpr const char* kPathSlashes = "replace(a.path, char(92), '/')";

std::string file_name_expr() {
  const std::string p = kPathSlashes;
  return "replace(" + p + ", rtrim(" + p + ", replace(" + p + ", '/', '')), '')";
}

// The path relative to its library's folder (its own name for individually added files).
std::string rel_path_expr() {
  return std::string("(CASE WHEN l.root_path = '") + index::FILES_LIBRARY_ROOT + "' THEN " + file_name_expr() +
         " ELSE substr(a.path, length(l.root_path) + 2) END)";
}

}  // namespace

std::optional<std::string> to_fts_query(std::string_view q) {
  const auto toks = tokens(q);
  if (toks.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (i) out += ' ';
    out += '"' + toks[i] + '"';
  }
  out += '*';
  return out;
}

namespace detail {

namespace {

// The positions of the hits kept when each overlapping an earlier kept one of its file is
// dropped, in order.
template <typename HitAt>
std::vector<size_t> non_overlapping(size_t n, HitAt hit_at) {
  std::vector<size_t> kept;
  std::map<std::string, std::vector<size_t>> by_file;  // asset -> positions of kept hits
  for (size_t i = 0; i < n; ++i) {
    const SearchHit& h = hit_at(i);
    const double h_end = h.end_sec.value_or(h.start_sec);
    bool overlaps = false;
    auto it = by_file.find(h.asset_id);
    if (it != by_file.end()) {
      for (size_t k : it->second) {
        const SearchHit& other = hit_at(k);
        if (other.end_sec && h.start_sec < *other.end_sec && h_end > other.start_sec) {
          overlaps = true;
          break;
        }
      }
    }
    if (overlaps) continue;
    by_file[h.asset_id].push_back(i);
    kept.push_back(i);
  }
  return kept;
}

}  // namespace

std::vector<SearchHit> dedupe(const std::vector<SearchHit>& hits) {
  std::vector<SearchHit> kept;
  for (size_t i : non_overlapping(hits.size(), [&](size_t k) -> const SearchHit& { return hits[k]; }))
    kept.push_back(hits[i]);
  return kept;
}

void link_audio_hits(index::Connection& conn, std::vector<SearchHit>& hits, const AudioClocks* known) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& h : hits) {
    if (h.kind != KIND_FILENAME && seen.insert(h.asset_id).second) ids.push_back(h.asset_id);
  }
  if (ids.empty()) return;
  AudioClocks audio;
  if (known) {
    for (const auto& id : ids)
      if (auto it = known->find(id); it != known->end()) audio.emplace(id, it->second);
    ids.clear();
  }
  // Slices of 500 keep each statement under SQLite's parameter limit.
  for (size_t from = 0; from < ids.size(); from += 500) {
    const size_t to = std::min(ids.size(), from + 500);
    std::string marks;
    std::vector<index::Value> args;
    for (size_t i = from; i < to; ++i) {
      marks += i > from ? ",?" : "?";
      args.emplace_back(ids[i]);
    }
    for (const auto& r : conn.query("SELECT id, library_id, tc_start_sec, substr(creation_time, 1, 10) AS day\n"
                                    "FROM media_assets WHERE id IN (" +
                                        marks +
                                        ") AND kind = 'audio'\n"
                                        "AND tc_start_sec IS NOT NULL",
                                    args)) {
      audio[r.text("id")] = AudioClock{r.text("library_id"), r.real("tc_start_sec"), r.opt_text("day")};
    }
  }
  for (auto& h : hits) {
    auto it = audio.find(h.asset_id);
    if (it == audio.end()) continue;
    const AudioClock& a = it->second;
    const double clock = a.tc_start + h.start_sec;
    const index::Value day = a.day ? index::Value(*a.day) : index::Value(index::Null{});
    std::vector<LinkedClip> linked;
    for (const auto& r : conn.query("SELECT id, path, tc_start_sec FROM media_assets\n"
                                    "WHERE library_id = ? AND kind = 'video' AND tc_start_sec IS NOT NULL\n"
                                    "AND duration_sec IS NOT NULL\n"
                                    "AND ? BETWEEN tc_start_sec - ? AND tc_start_sec + duration_sec + ?\n"
                                    "AND (? IS NULL OR creation_time IS NULL OR substr(creation_time, 1, 10) = ?)\n"
                                    "ORDER BY path LIMIT 5",
                                    {a.library_id, clock, LINK_TOLERANCE_SEC, LINK_TOLERANCE_SEC, day, day})) {
      linked.push_back({r.text("id"), r.text("path"), std::max(0.0, clock - r.real("tc_start_sec"))});
    }
    h.linked = std::move(linked);
  }
}

namespace {

// A line kept by the walk over ranked matches, with its hit but not yet its snippet, and its
// file's clock when the file is recorder audio with a start timecode.
struct KeptLine {
  int64_t rowid;
  double rank;
  bool subtitle;
  SearchHit hit;
  std::optional<AudioClock> audio;
};

// A ranked line joined to its row and file.
struct JoinedLine {
  std::string asset, path, library, source;
  double start = 0, end = 0;
  std::optional<std::string> language;
  std::optional<AudioClock> audio;
};

// The lines a search's walks joined, by row id (nullopt: no such row), so that a second, longer
// walk over the same ranking joins only the lines the first did not reach.
using JoinedLines = std::unordered_map<int64_t, std::optional<JoinedLine>>;

// The lines of `ranked` (best first) that the search returns: lines that are not translations by
// rank (a subtitle after a spoken line of equal rank), then translations by rank, at most `want`,
// each joined to its line and file only while the list is still short. A shorter walk's list is
// the start of a longer one's.
std::vector<KeptLine> walk_ranked(index::Connection& conn, index::RankedLines& ranked,
                                  const std::optional<std::string>& library_id, int want,
                                  JoinedLines* joined = nullptr) {
  std::vector<KeptLine> main, translations;
  std::optional<index::Statement> line;
  auto join = [&](int64_t rowid) -> std::optional<JoinedLine> {
    if (joined)
      if (auto it = joined->find(rowid); it != joined->end()) return it->second;
    if (!line)
      line.emplace(conn,
                   "SELECT u.asset_id, u.start_sec, u.end_sec, u.source, u.language, a.path, a.library_id,\n"
                   "a.kind = 'audio' AND a.tc_start_sec IS NOT NULL, a.tc_start_sec, substr(a.creation_time, 1, 10)\n"
                   "FROM utterances u JOIN media_assets a ON a.id = u.asset_id WHERE u.rowid = ?");
    line->reset();
    line->bind(1, rowid);
    std::optional<JoinedLine> out;
    if (line->step()) {
      const auto l = line->row();
      out.emplace();
      out->asset = l.text(size_t{0});
      out->start = l.real(1);
      out->end = l.real(2);
      out->source = l.text(3);
      out->language = l.opt_text("language");
      out->path = l.text(5);
      out->library = l.text(6);
      if (l.integer(7)) out->audio = AudioClock{out->library, l.real(8), l.opt_text(9)};
    }
    if (joined) (*joined)[rowid] = out;
    return out;
  };
  const bool by_library = library_id && !library_id->empty();
  index::RankedLine m;
  // Once the list is full, `settled` counts its rows that no later row can pass: those ranked
  // better than the last kept one, and the spoken lines (not subtitles) tied with it, since a
  // later line of equal rank only passes a subtitle. With `want` of them the list is final.
  size_t settled = 0;
  while (ranked.next(m)) {
    const double rank = m.rank;
    // Full, and past the rows tied with the last one kept (or settled): nothing further enters.
    if (main.size() >= size_t(want) && (rank > main[size_t(want) - 1].rank || settled >= size_t(want))) break;
    // Full, and tied with the last one kept: only a spoken line can still enter (a subtitle of
    // equal rank comes after every one kept, a translation after a full list). A season of short
    // lines ties tens of thousands of them; those known not to be spoken are passed unjoined.
    if (main.size() >= size_t(want) && ranked.sources) {
      const auto kind = ranked.sources->find(m.rowid);
      if (kind == index::LineSource::subtitle || kind == index::LineSource::translation) continue;
    }
    const auto l = join(m.rowid);
    if (!l) continue;
    if (by_library && l->library != *library_id) continue;
    if (!in_scope(l->asset)) continue;
    const std::string& source = l->source;
    auto& into = source == "translation" ? translations : main;
    if (&into == &translations && (translations.size() >= size_t(want) || main.size() >= size_t(want))) continue;
    SearchHit h(l->asset, l->path, l->start, l->end, kind_of_source(source), "", -rank);
    h.language = l->language;
    into.push_back(KeptLine{m.rowid, rank, source == "subtitle", std::move(h), l->audio});
    if (&into != &main || main.size() < size_t(want)) continue;
    if (main.size() == size_t(want)) {
      const double last = main.back().rank;
      settled = 0;
      for (const auto& r : main) settled += r.rank < last || !r.subtitle;
    } else if (!main.back().subtitle) {
      ++settled;  // a spoken line tied with the last kept row: later rows of its rank follow it
    }
  }
  std::stable_sort(main.begin(), main.end(), [](const KeptLine& a, const KeptLine& b) {
    return a.rank != b.rank ? a.rank < b.rank : (!a.subtitle && b.subtitle);
  });
  for (auto& t : translations) main.push_back(std::move(t));
  if (main.size() > size_t(want)) main.erase(main.begin() + want, main.end());
  return main;
}

void add_clocks(const std::vector<KeptLine>& kept, AudioClocks* clocks) {
  if (!clocks) return;
  for (const auto& k : kept)
    if (k.audio) clocks->emplace(k.hit.asset_id, *k.audio);
}

std::string row_ids(const std::vector<KeptLine>& kept) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& row : kept) ids.push_back(row.rowid);
  return ids.dump();
}

std::vector<SearchHit> with_snippets(std::vector<KeptLine> kept, std::unordered_map<int64_t, std::string>& snippets) {
  std::vector<SearchHit> out;
  out.reserve(kept.size());
  for (auto& row : kept) {
    row.hit.snippet = snippets[row.rowid];
    out.push_back(std::move(row.hit));
  }
  return out;
}

}  // namespace

namespace {

// The kept lines of a full-text query, best first, with the snippets the ranking's own scan made
// (a query of one word has those of its best lines made there: twice as many as wanted, as
// translations and lines of other libraries are passed over).
struct WalkedLines {
  std::vector<KeptLine> kept;
  std::unordered_map<int64_t, std::string> snippets;
};

// With `first` (less than `want`), a walk of that many lines comes first, and when `enough`
// finds what it needs in them, the longer walk is not made: its list would only go on from
// there. Otherwise the walk goes to `want`, joining only the lines the first did not reach.
WalkedLines walked_lines(index::Connection& conn, const std::string& fts, const std::optional<std::string>& library_id,
                         int want, int first = 0,
                         const std::function<bool(const std::vector<KeptLine>&)>& enough = nullptr) {
  if (want <= 0) return {};
  const bool one_word = std::count(fts.begin(), fts.end(), '"') == 2;
  auto ranked = index::ranked_line_matches(conn, fts, true, one_word ? 2 * size_t(want) : 0);
  WalkedLines out;
  out.snippets = std::move(ranked.snippets);
  if (first > 0 && first < want && enough) {
    JoinedLines joined;
    out.kept = walk_ranked(conn, ranked, library_id, first, &joined);
    // Fewer lines than asked for: there are no more, and the longer walk would find the same.
    if (out.kept.size() < size_t(first) || enough(out.kept)) return out;
    ranked.rewind();
    out.kept = walk_ranked(conn, ranked, library_id, want, &joined);
    return out;
  }
  out.kept = walk_ranked(conn, ranked, library_id, want);
  return out;
}

// Makes the snippets of `rows` that `snippets` lacks.
void make_snippets(index::Connection& conn, const std::string& fts, const std::vector<int64_t>& rows,
                   std::unordered_map<int64_t, std::string>& snippets) {
  nlohmann::json missing = nlohmann::json::array();
  for (const int64_t row : rows)
    if (!snippets.count(row)) missing.push_back(row);
  if (missing.empty()) return;
  for (const auto& r : conn.query("SELECT rowid, snippet(utterances_fts, 0, '[', ']', '\xE2\x80\xA6', 12)\n"
                                  "FROM utterances_fts WHERE utterances_fts MATCH ?\n"
                                  "AND +rowid IN (SELECT value FROM json_each(?))",
                                  {fts, missing.dump()}))
    snippets[r.integer(size_t{0})] = r.text(1);
}

}  // namespace

std::vector<SearchHit> ranked_lines(index::Connection& conn, const std::string& fts,
                                    const std::optional<std::string>& library_id, int want) {
  // Every match is ranked (by bm25, as the index's full-text table would rank it, without its
  // per-row length look-ups); each ranked row is then joined to its line and file only while
  // the list is still short, so a broad prefix with tens of thousands of matches joins about
  // `want` of them.
  // The ranking, the rows of the kept lines, their snippets and the file names read one state
  // of the index, and take its read lock once (about 20 µs each, a tenth of a narrow search).
  index::ReadSnapshot snapshot(conn);
  auto walked = walked_lines(conn, fts, library_id, want);
  if (walked.kept.empty()) return {};
  std::vector<int64_t> rows;
  for (const auto& row : walked.kept) rows.push_back(row.rowid);
  make_snippets(conn, fts, rows, walked.snippets);
  return with_snippets(std::move(walked.kept), walked.snippets);
}

bool has_cjk_word(std::string_view q) {
  for (const auto& t : tokens(q))
    if (index::holds_cjk(t)) return true;
  return false;
}

std::string mark_strings(index::Connection& conn, std::string_view text, const std::vector<std::string>& strings) {
  // Spans in bytes of every occurrence, found in the folded text (a code point for each of the
  // line's, with its byte offset), merged.
  std::vector<size_t> offsets;
  const std::u32string folded = index::trigram_fold(conn, text, &offsets);
  offsets.push_back(text.size());
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& s : strings) {
    const std::u32string f = index::trigram_fold(conn, s);
    if (f.empty()) continue;
    for (size_t i = folded.find(f); i != std::u32string::npos; i = folded.find(f, i + 1))
      spans.emplace_back(offsets[i], offsets[i + f.size()]);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& sp : spans) {
    if (!merged.empty() && sp.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, sp.second);
    else
      merged.push_back(sp);
  }
  // The excerpt: the whole line when it is short, else CJK_SNIPPET_CHARS characters from a
  // little before the first mark, with "…" where it cuts the line.
  const size_t chars = util::char_count(text);
  size_t from = 0, to = text.size();
  if (chars > CJK_SNIPPET_CHARS) {
    size_t first = merged.empty() ? 0 : util::char_count(text.substr(0, merged[0].first));
    size_t start = first > CJK_SNIPPET_LEAD ? first - CJK_SNIPPET_LEAD : 0;
    start = std::min(start, chars - CJK_SNIPPET_CHARS);
    from = util::code_point_offset(text, start);
    to = util::code_point_offset(text, start + CJK_SNIPPET_CHARS);
  }
  std::string out = from > 0 ? "\xE2\x80\xA6" : "";
  size_t at = from;
  for (const auto& [b, e] : merged) {
    const size_t mb = std::max(b, from), me = std::min(e, to);
    if (mb >= me) continue;
    out.append(text.substr(at, mb - at));
    out += '[';
    out.append(text.substr(mb, me - mb));
    out += ']';
    at = me;
  }
  out.append(text.substr(at, to - at));
  if (to < text.size()) out += "\xE2\x80\xA6";
  return out;
}

std::vector<SearchHit> ranked_cjk_lines(index::Connection& conn, std::string_view q,
                                        const std::optional<std::string>& library_id, int want,
                                        AudioClocks* clocks) {
  if (want <= 0) return {};
  // Words holding a CJK character are found anywhere inside the lines that hold such
  // characters, and rank them. Those lines are the only ones that can match, so the other words
  // are found inside them too (a word run glued to the CJK text, "_", full-width letters), or as
  // the full-text table finds words (other forms of an English word), and filter them.
  std::vector<std::string> inside, other;
  for (const auto& t : tokens(q)) {
    std::string s = util::from_u32(index::trigram_fold(conn, t));
    auto& into = index::holds_cjk(t) ? inside : other;
    if (std::find(into.begin(), into.end(), s) == into.end()) into.push_back(std::move(s));
  }
  if (inside.empty()) return {};
  index::ReadSnapshot snapshot(conn);
  std::vector<std::unordered_set<int64_t>> allowed;
  std::function<bool(int64_t)> keep;
  if (!other.empty()) {
    const auto words = tokens(q);
    std::vector<std::string> plain;
    for (const auto& t : words)
      if (!index::holds_cjk(t)) plain.push_back(t);
    for (size_t i = 0; i < other.size(); ++i) {
      auto& lines = allowed.emplace_back();
      for (const auto& l : index::cjk_lines_holding(conn, other[i])) lines.insert(l.rowid);
    }
    // The same words as whole words of the full-text table: the last one as a prefix, as any
    // search's last word is.
    for (size_t i = 0; i < plain.size(); ++i) {
      const std::string s = util::from_u32(index::trigram_fold(conn, plain[i]));
      const size_t k = size_t(std::find(other.begin(), other.end(), s) - other.begin());
      const bool last = &plain[i] == &plain.back();
      const std::string fts = "\"" + plain[i] + "\"" + (last ? "*" : "");
      for (const auto& r : conn.query("SELECT rowid FROM utterances_fts WHERE utterances_fts MATCH ?", {fts}))
        allowed[k].insert(r.integer(size_t{0}));
    }
    keep = [&allowed](int64_t rowid) {
      for (const auto& lines : allowed)
        if (!lines.count(rowid)) return false;
      return true;
    };
  }
  auto ranked = index::ranked_cjk_lines(conn, inside, keep);
  auto kept = walk_ranked(conn, ranked, library_id, want);
  if (kept.empty()) return {};
  add_clocks(kept, clocks);
  std::unordered_map<int64_t, std::string> snippets;
  {
    std::vector<std::string> marked = inside;
    marked.insert(marked.end(), other.begin(), other.end());
    for (const auto& r : conn.query("SELECT rowid, text FROM utterances WHERE rowid IN (SELECT value FROM json_each(?))",
                                    {row_ids(kept)}))
      snippets[r.integer(size_t{0})] = mark_strings(conn, r.text(1), marked);
  }
  return with_snippets(std::move(kept), snippets);
}

std::vector<std::string> file_name_words(index::Connection& conn, std::string_view q) {
  // The words joined by blanks are folded at once: the fold keeps one code point for each.
  std::string joined;
  for (const auto& word : tokens(q)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  const std::string folded = util::from_u32(index::trigram_fold(conn, joined));
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (size_t from = 0; from < folded.size() && words.size() < MAX_NAME_WORDS;) {
    size_t to = folded.find(' ', from);
    if (to == std::string::npos) to = folded.size();
    std::string w = folded.substr(from, to - from);
    from = to + 1;
    // A word twice is the same condition twice: once is enough, and a long pasted text then
    // costs its distinct words only.
    if (seen.insert(w).second) words.push_back(std::move(w));
  }
  return words;
}

std::vector<SearchHit> file_name_hits(index::Connection& conn, std::string_view q, const std::string& filter,
                                      const std::vector<index::Value>& filter_args, int limit) {
  // A file matches when every word of the query is part of its path relative to its library
  // folder or of its metadata text, letters folded on both sides as the names index folds
  // them (SQLite's own lower() and LIKE fold ASCII only: "МОСКВА" would miss "Москва"). The
  // names index finds the files holding each word of three or more characters; the same test
  // as always then decides, so the answer does not depend on how the index finds files.
  const std::string searched = std::string(index::trigram_fold_function(conn)) + "(" + rel_path_expr() +
                               " || ' ' || coalesce(a.search_text, ''))";
  std::string where;
  std::vector<index::Value> args;
  std::string names;
  std::vector<std::string> short_runs;  // of one or two characters, too short for a trigram
  for (const auto& word : file_name_words(conn, q)) {
    if (!where.empty()) where += " AND ";
    where += searched + " LIKE ?";
    args.emplace_back("%" + word + "%");
    // "_" matches any one character in LIKE: only the runs between underscores must be there.
    size_t from = 0;
    while (from <= word.size()) {
      size_t to = word.find('_', from);
      if (to == std::string::npos) to = word.size();
      const std::string run = word.substr(from, to - from);
      if (util::char_count(run) >= 3)
        names += (names.empty() ? "\"" : " \"") + run + "\"";
      else if (!run.empty())
        short_runs.push_back(run);
      from = to + 1;
    }
  }
  if (where.empty()) return {};
  // Two plans give the same files in the same order. Few files holding the words' trigrams:
  // test just those and sort them. Many (or a word too short for trigrams): walk the files in
  // path order and stop at the limit, since matches are then common enough to come early.
  bool by_candidates = false;
  if (!names.empty() && limit > 0) {
    const auto n = conn.query_one(
        "SELECT count(*) FROM (SELECT 1 FROM media_names_fts WHERE media_names_fts MATCH ? LIMIT ?)",
        {names, int64_t(WALK_PAST_CANDIDATES)});
    by_candidates = n->integer(size_t{0}) < WALK_PAST_CANDIDATES;
  }
  const std::string select = "SELECT a.id AS asset_id, a.path, " + rel_path_expr() +
                             " AS rel_path,\na.search_text\nFROM media_assets a JOIN libraries l ON l.id = a.library_id\n";
  auto run = [&](const std::string& plan, std::vector<index::Value> plan_args, int64_t at_most,
                 std::vector<SearchHit>& hits) {
    plan_args.insert(plan_args.end(), args.begin(), args.end());
    plan_args.insert(plan_args.end(), filter_args.begin(), filter_args.end());
    plan_args.emplace_back(at_most);
    for (const auto& r : conn.query(select + "WHERE " + plan + where + " " + filter + " ORDER BY a.path LIMIT ?",
                                    plan_args)) {
      std::string snippet = r.text("rel_path");
      const std::string meta = r.text("search_text");
      if (!meta.empty()) snippet += " \xC2\xB7 " + meta;
      hits.emplace_back(r.text("asset_id"), r.text("path"), 0.0, std::nullopt, KIND_FILENAME, std::move(snippet),
                        0.0);
    }
  };
  std::vector<SearchHit> hits;
  if (by_candidates) {
    run("a.rowid IN (SELECT rowid FROM media_names_fts WHERE media_names_fts MATCH ?) AND ", {index::Value(names)},
        limit, hits);
    return hits;
  }
  // A word of one or two characters: the files whose names index holds it, when they are few
  // (the word with the fewest, when there are several); else, its matches being common, a walk
  // of the first files in path order, which is then mostly enough, going on past them if not.
  std::optional<index::Value> walked_to;
  if (!short_runs.empty() && limit > 0) {
    std::optional<std::vector<int64_t>> fewest;
    for (const auto& r : short_runs) {
      auto files = index::files_holding(conn, r, fewest ? fewest->size() : size_t(WALK_PAST_CANDIDATES));
      if (files && (!fewest || files->size() < fewest->size())) fewest = std::move(files);
      if (fewest && fewest->empty()) break;
    }
    if (fewest) {
      if (!fewest->empty())
        run("a.rowid IN (SELECT value FROM json_each(?)) AND ", {nlohmann::json(*fewest).dump()}, limit, hits);
      return hits;
    }
    const auto bound = conn.query_one("SELECT path FROM media_assets ORDER BY path LIMIT 1 OFFSET ?",
                                      {int64_t(WALK_PAST_CANDIDATES - 1)});
    if (bound) {
      walked_to = bound->at(size_t{0});
      run("a.path <= ? AND ", {*walked_to}, limit, hits);
      if (hits.size() >= size_t(limit)) return hits;
    }
  }
  if (walked_to)
    run("a.path > ? AND ", {*walked_to}, int64_t(limit) - int64_t(hits.size()), hits);
  else
    run("", {}, limit, hits);
  return hits;
}

}  // namespace detail

std::vector<SearchHit> keyword_search(index::Connection& conn, std::string_view q,
                                      const std::optional<std::string>& library_id, int limit,
                                      const std::optional<std::set<std::string>>& kinds) {
  const auto fts = to_fts_query(q);
  if (!fts) return {};
  limit = std::max(limit, 0);
  index::ReadSnapshot snapshot(conn);
  const auto wanted = [&](const std::string& kind) { return !kinds || kinds->count(kind) > 0; };

  std::string filter;
  std::vector<index::Value> filter_args;
  if (library_id && !library_id->empty()) {
    filter = "AND a.library_id = ?";
    filter_args.emplace_back(*library_id);
  }
  auto [scope_sql, scope_args] = sql_clause("a.id");
  filter += scope_sql;
  filter_args.insert(filter_args.end(), scope_args.begin(), scope_args.end());

  std::vector<SearchHit> hits;
  // The clocks of the recorder audio among the lines' files, read as the lines were joined.
  detail::AudioClocks clocks;
  if ((wanted(KIND_DIALOGUE) || wanted(KIND_SUBTITLE)) && detail::has_cjk_word(q)) {
    for (auto& h : detail::dedupe(detail::ranked_cjk_lines(conn, q, library_id, 2 * limit, &clocks)))
      if (wanted(h.kind)) hits.push_back(std::move(h));
  } else if (wanted(KIND_DIALOGUE) || wanted(KIND_SUBTITLE)) {
    // Twice the limit in lines, as lines saying the same moment twice (a subtitle over the
    // spoken line) are dropped; snippets are made for those kept only, at most the limit: the
    // file names come after the lines.
    // Repeats are few in most libraries: a walk of a little more than the limit mostly finds
    // enough lines, and as the longer walk's list begins with the shorter one's (and the repeats
    // are dropped in order), the lines taken from it are the same.
    auto take = [&](const std::vector<detail::KeptLine>& kept) {
      std::vector<size_t> taken;
      for (size_t i : detail::non_overlapping(kept.size(), [&](size_t k) -> const SearchHit& { return kept[k].hit; })) {
        if (taken.size() >= size_t(limit)) break;
        if (wanted(kept[i].hit.kind)) taken.push_back(i);
      }
      return taken;
    };
    auto walked = detail::walked_lines(conn, *fts, library_id, 2 * limit, limit + limit / 8 + 2,
                                       [&](const std::vector<detail::KeptLine>& kept) {
                                         return take(kept).size() >= size_t(limit);
                                       });
    auto& kept = walked.kept;
    const std::vector<size_t> taken = take(kept);
    detail::add_clocks(kept, &clocks);
    std::vector<int64_t> rows;
    for (size_t i : taken) rows.push_back(kept[i].rowid);
    detail::make_snippets(conn, *fts, rows, walked.snippets);
    for (size_t i : taken) {
      kept[i].hit.snippet = walked.snippets[kept[i].rowid];
      hits.push_back(std::move(kept[i].hit));
    }
  }
  // The file names fill up what the lines leave of the limit, in path order: the first of them
  // are those a longer list would begin with, and none is looked for once the lines fill it.
  if (wanted(KIND_FILENAME) && hits.size() < size_t(limit))
    for (auto& h : detail::file_name_hits(conn, q, filter, filter_args, limit - int(hits.size())))
      hits.push_back(std::move(h));
  if (hits.size() > size_t(limit)) hits.erase(hits.begin() + limit, hits.end());
  detail::link_audio_hits(conn, hits, &clocks);
  return hits;
}

}  // namespace reelkit::search
