// The search entry, the candidate search with its scope, and the router's roads.
//
#include "reelkit/search/hybrid.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <unicode/uchar.h>

#include "reelkit/host/trace.h"
#include "reelkit/people/characters.h"
#include "reelkit/search/fuse.h"
#include "reelkit/search/intent.h"
#include "reelkit/search/left_out.h"
#include "reelkit/search/negatives.h"
#include "reelkit/search/scope.h"
#include "reelkit/search/thumbnails.h"
#include "reelkit/util/log.h"
#include "reelkit/util/regex_literal.h"
#include "reelkit/util/text.h"

namespace reelkit::search {

namespace {


bool blank(const std::string& s) { return util::strip(s).empty(); }

bool set_text(const std::optional<std::string>& s) { return s && !s->empty(); }

// The files a search may return: one file, a show's files, or none for no limit.
std::optional<std::vector<std::string>> scope_files(index::Connection& conn, const Filters& f) {
  if (set_text(f.file)) return std::vector<std::string>{*f.file};
  if (!set_text(f.show)) return std::nullopt;
  std::vector<std::string> ids;
  const auto shows = file_shows(conn);  // held: the map lives only as long as a pointer to it
  for (const auto& [asset, show] : *shows)
    if (may_be_show(asset, show, *f.show)) ids.push_back(asset);
  return ids;
}

// "in <show>" or "from <show>" with any separators between the show's words; none for a name
// without words. Kept per name: compiling one pattern per show on every search cost about a
// millisecond on a library of forty shows.
std::shared_ptr<const util::Regex> show_phrase(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const util::Regex>> made;
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = made.find(name); it != made.end()) return it->second;
  }
  static const util::Regex word("[\\w']+");
  std::string pattern;
  for (const auto& w : word.finditer(name)) {
    if (!pattern.empty()) pattern += "[\\W_]+";
    pattern += util::regex_literal(w.str());
  }
  std::shared_ptr<const util::Regex> re;
  if (!pattern.empty())
    re = std::make_shared<const util::Regex>("\\b(?:in|from)\\s+" + pattern + "\\b",
                                             util::Regex::Options{.ignore_case = true});
  std::lock_guard<std::mutex> g(mutex);
  if (made.size() >= 4096) made.clear();  // shows renamed again and again
  made.emplace(name, re);
  return re;
}

// The filters that read what annotation adds: a hit's show, its shot's motion.
bool reads_annotation(const Filters& f) { return set_text(f.show) || f.action; }

std::vector<SearchHit> cut(std::vector<SearchHit> hits, int limit) {
  if (hits.size() > size_t(std::max(limit, 0))) hits.erase(hits.begin() + std::max(limit, 0), hits.end());
  return hits;
}

// The character road: the character search's shots, blended with general results for the
// query's other words from the files where the characters are seen, leaving out shots where
// someone else is on screen or whose hair is none of theirs; other files only to fill up.
std::vector<SearchHit> character_blend(index::Connection& conn, const std::string& q, std::vector<SearchHit> chars,
                                       const SearchModels& m, const SearchOptions& o, int want, double p) {
  const Filters filters = o.filters.value_or(Filters{});
  const auto split = people::find_characters_in_query(conn, q, o.library_id);
  const std::string rest = set_text(filters.character) ? std::string() : split.remaining;
  if (blank(rest)) return chars;
  const auto kinds = filters.hit_kinds();
  // Shots of kinds the filters drop would take the places of those kept in the blend.
  if (kinds) detail::keep_kinds(chars, *kinds);
  auto general = detail::general_search(conn, rest, m, o.library_id, want, p, filters.side(), kinds);
  std::vector<std::string> named;
  for (const auto& c : split.found) named.push_back(c.id);
  if (set_text(filters.character)) named.push_back(*filters.character);
  const auto home = detail::character_files(conn, named);
  std::vector<std::string> shot_ids;
  for (const auto& h : general)
    if (h.shot_id) shot_ids.push_back(*h.shot_id);
  auto others = detail::shots_of_others(conn, shot_ids, named);
  std::vector<std::string> unjudged;
  for (const auto& sid : shot_ids)
    if (!others.count(sid)) unjudged.push_back(sid);
  for (const auto& sid : detail::not_their_hair(conn, unjudged, named)) others.insert(sid);
  std::vector<SearchHit> near;
  for (const auto& h : general)
    if (home.count(h.asset_id) && (!h.shot_id || !others.count(*h.shot_id))) near.push_back(h);
  auto hits = fuse({chars, near}, FuseOptions{60.0, want, std::vector<double>(CHARACTER_BLEND.begin(),
                                                                                 CHARACTER_BLEND.end())});
  if (hits.size() < size_t(std::max(o.limit, 0)))
    for (const auto& h : general) {
      if (hits.size() >= size_t(std::max(want, 0))) break;
      if (!home.count(h.asset_id)) hits.push_back(h);
    }
  return detail::mood_first(conn, std::move(hits), rest);
}

// Whether `q` holds "in" or "from" in any case, which every show phrase starts with. None of
// their letters has a case form outside ASCII, so no query the phrases match is passed over.
bool may_name_a_show(const std::string& q) {
  const std::string lower = util::ascii_lower(q);
  return lower.find("in") != std::string::npos || lower.find("from") != std::string::npos;
}

// The first character of a show phrase's name as it compares with any case of it: every
// character a caseless match takes for it (K, k and the Kelvin sign; s, S and long s; the
// three sigmas) gives the same key.
char32_t caseless_key(char32_t c) {
  return char32_t(u_foldCase(u_tolower(u_toupper(UChar32(c))), U_FOLD_CASE_DEFAULT));
}

// The shows' names, longest first, with each name's phrase pattern and, by the key of the
// first character of its first word, which names a query could name. Made once per file-show
// map: with thousands of shows, testing (and compiling) every show's pattern on every search
// was a sizeable part of a served search.
struct ShowPhrases {
  std::vector<std::string> names;
  std::unordered_map<char32_t, std::vector<size_t>> starting_with;  // of the names with words
  // Per name, compiled the first time a query could name it.
  mutable std::mutex mutex;
  mutable std::vector<std::shared_ptr<const util::Regex>> patterns;

  std::shared_ptr<const util::Regex> pattern(size_t i) const {
    {
      std::lock_guard<std::mutex> g(mutex);
      if (patterns[i]) return patterns[i];
    }
    auto re = show_phrase(names[i]);
    std::lock_guard<std::mutex> g(mutex);
    patterns[i] = re;
    return re;
  }
};

std::shared_ptr<const ShowPhrases> show_phrases(const std::shared_ptr<const ShowMap>& shows) {
  static std::mutex mutex;
  static std::weak_ptr<const ShowMap> made_from;
  static std::shared_ptr<const ShowPhrases> made;
  {
    std::lock_guard<std::mutex> g(mutex);
    if (made && made_from.lock() == shows) return made;
  }
  auto out = std::make_shared<ShowPhrases>();
  auto& names = out->names;
  std::set<std::string> seen;
  for (const auto& [asset, show] : *shows)
    if (show && !show->empty() && seen.insert(*show).second) names.push_back(*show);
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const size_t la = util::char_count(a), lb = util::char_count(b);
    return la != lb ? la > lb : a < b;
  });
  static const util::Regex word("[\\w']+");
  out->patterns.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const auto first = word.search(names[i]);
    if (!first) continue;  // no phrase names it
    size_t at = first->start;
    out->starting_with[caseless_key(util::next_code_point(names[i], at))].push_back(i);
  }
  std::lock_guard<std::mutex> g(mutex);
  made_from = shows;
  made = out;
  return out;
}

}  // namespace

std::pair<std::optional<std::string>, std::string> show_in_query(index::Connection& conn, const std::string& q) {
  if (!may_name_a_show(q)) return {std::nullopt, q};
  // The map lives only as long as a pointer to it: a range over `*file_shows(conn)` would
  // outlive the temporary pointer, and a cache rebuilt meanwhile frees the map under it.
  // Before the map of every file's show is read (just after a start), no show is taken from
  // the query: the search says so (see search_candidates).
  const auto shows = file_shows_ready(conn);
  if (!shows) return {std::nullopt, q};
  const auto phrases = show_phrases(shows);
  // Every phrase begins with "in" or "from" and blanks, then its name's first word: only the
  // names whose first character stands after such a beginning can match, tried in the order
  // of the list (the longest first).
  static const util::Regex lead("\\b(?:in|from)\\s+", util::Regex::Options{.ignore_case = true});
  std::vector<size_t> tried;
  for (const auto& m : lead.finditer(q)) {
    if (m.end >= q.size()) continue;
    size_t at = m.end;
    auto it = phrases->starting_with.find(caseless_key(util::next_code_point(q, at)));
    if (it != phrases->starting_with.end()) tried.insert(tried.end(), it->second.begin(), it->second.end());
  }
  std::sort(tried.begin(), tried.end());
  tried.erase(std::unique(tried.begin(), tried.end()), tried.end());
  for (const size_t i : tried) {
    const auto& name = phrases->names[i];
    const auto re = phrases->pattern(i);
    if (!re) continue;
    auto m = re->search(q);
    if (!m) continue;
    std::string rest = q.substr(0, m->start) + q.substr(m->end);
    size_t a = 0, b = rest.size();
    auto trims = [](char c) { return c == ' ' || c == ','; };
    while (a < b && trims(rest[a])) ++a;
    while (b > a && trims(rest[b - 1])) --b;
    rest = rest.substr(a, b - a);
    if (!rest.empty()) return {name, rest};
  }
  return {std::nullopt, q};
}

std::vector<SearchHit> search_candidates(index::Connection& conn, const std::string& q, const SearchModels& m,
                                         const SearchOptions& o) {
  Filters filters = o.filters.value_or(Filters{});
  auto [query, negatives] = split_negatives(conn, q);
  if (!set_text(filters.show)) {
    if (may_name_a_show(query) && !file_shows_ready(conn)) m.leave_out(loading_part(PART_SHOWS));
    auto [show, rest] = show_in_query(conn, query);
    if (show) {
      query = rest;
      filters.show = show;
    }
  }
  if (!negatives.empty() && blank(query) && !filters.active()) return {};
  const int want = std::max(o.limit, RERANK_N);
  SearchOptions inner = o;
  inner.filters = filters;
  inner.thumbs_dir = std::nullopt;
  inner.limit = negatives.empty() ? want : want * NEGATIVE_EXTRA;
  std::vector<SearchHit> hits;
  {
    const auto scope = scope_files(conn, filters);
    std::optional<LimitedTo> limited;
    if (scope) limited.emplace(*scope);
    hits = search_in_scope(conn, query, m, inner);
  }
  return cut(exclude(conn, std::move(hits), negatives), want);
}

std::vector<SearchHit> search_in_scope(index::Connection& conn, const std::string& q, const SearchModels& m,
                                       const SearchOptions& o) {
  const Filters filters = o.filters.value_or(Filters{});
  const auto side = filters.side();
  const int limit = o.limit;
  const int want = filters.active() ? limit * 3 : limit * 2;
  const auto& lib = o.library_id;
  auto finish = [&](std::vector<SearchHit> hits) {
    detail::finish(conn, hits, o.thumbs_dir);
    return hits;
  };
  auto filtered = [&](std::vector<SearchHit> hits) {
    return filters.active() ? apply_filters(std::move(hits), filters, *m.index) : hits;
  };
  // Annotation costs a lookup or two a hit: only the hits kept are annotated, unless a filter
  // reads it.
  const bool annotate_first = reads_annotation(filters);
  auto kept_annotated = [&](std::vector<SearchHit> hits) {
    if (annotate_first) annotate(conn, hits);
    hits = cut(filtered(std::move(hits)), limit);
    if (!annotate_first) annotate(conn, hits);
    return hits;
  };

  // Lines about someone.
  if (!blank(q) && side != "seen" && asks_about(q) && m.text_embedder && m.semantic_index) {
    if (auto about = detail::about_request_for(conn, q, m, lib)) {
      if (!m.semantic_index->refresh(conn, m.text_embedder->model_id())) m.leave_out(loading_part(PART_MEANING));
      return finish(kept_annotated(lines_about(*m.semantic_index, *m.text_embedder, *about, lib, want)));
    }
  }

  const QueryParts parts = (!blank(q) && !set_text(filters.character)) ? split_query(q) : QueryParts{q, std::nullopt};
  const bool said = parts.said && !parts.said->empty();

  // With the Shots switch on, the lines become the shots they are said over.
  if (said && side == "seen") {
    auto hits = detail::shots_saying(conn, parts, m, lib, want);
    if (annotate_first) annotate(conn, hits);
    hits = apply_filters(std::move(hits), filters, *m.index);
    hits = detail::drop_repeats(conn, std::move(hits), m, size_t(std::max(limit, 0)), annotate_first);
    return finish(std::move(hits));
  }
  if (said) {
    auto hits = detail::speech_search(conn, parts, m, lib, want);
    if (side == "said") {
      // With the Dialogue switch, a character named in the seen part says the lines, or is on
      // screen while they are said; when no line fits, the lines stay as found.
      std::vector<std::string> ids;
      for (const auto& c : people::find_characters_in_query(conn, parts.seen, lib).found) ids.push_back(c.id);
      if (!ids.empty()) {
        auto theirs = detail::said_while_on_screen(conn, hits, ids, m);
        if (!theirs.empty()) hits = std::move(theirs);
      }
    }
    return finish(kept_annotated(std::move(hits)));
  }

  // The character search needs nothing of the search's reading, so it comes first: on the
  // general road the reading then runs beside the keyword statements.
  std::optional<std::vector<SearchHit>> chars;
  if (side != "said" && m.characters.character_search) {
    span s("characters");
    std::optional<std::vector<std::string>> ids;
    if (set_text(filters.character)) ids = std::vector<std::string>{*filters.character};
    chars = m.characters.character_search(conn, q, lib, want, ids, /*likeness=*/true,
                                          [&m](const std::string& part) { m.leave_out(part); });
  }

  std::vector<SearchHit> hits;
  bool character_road = false;
  if (chars) {
    character_road = true;
    const double p = blank(q) ? DEFAULT_DIALOGUE : detail::read_search(conn, q, m, lib, side).dialogue;
    hits = character_blend(conn, q, std::move(*chars), m, o, want, p);
  } else if (!blank(q)) {
    detail::SearchReading reading;
    hits = detail::general_search(conn, q, m, lib, want, DEFAULT_DIALOGUE, side, filters.hit_kinds(), &reading);
    const auto& names = reading.names;
    if (!names.empty() && side != "said") {
      span s("looks like the name");
      if (m.embedder) {
        try {
          hits = detail::looks_like_name(conn, hits, *m.index, *m.embedder, names, q, lib, want);
        } catch (const IndexLoading&) {
          m.leave_out(loading_part(PART_PICTURES));
        } catch (const models::ModelUnavailable& e) {
          log_unavailable("reelkit.search.hybrid", "visual search", e);
          m.leave_out(PART_PICTURES);
        }
      }
      hits = detail::mood_first(conn, std::move(hits), q);
    }
    if (side == "said" && set_text(filters.character))
      hits = detail::said_while_on_screen(conn, hits, {*filters.character}, m);
  } else {
    if (!filters.active()) return {};
    if (m.embedder && any_shot(conn)) {
      try {
        if (!m.index->refresh(conn, *m.embedder)) m.leave_out(loading_part(PART_PICTURES));
      } catch (const models::ModelUnavailable& e) {
        log_unavailable("reelkit.search.hybrid", "visual search", e);
        m.leave_out(PART_PICTURES);
      }
    }
    hits = browse(*m.index, filters, lib, limit);
    annotate(conn, hits);
    return finish(std::move(hits));
  }
  hits = detail::with_voice(conn, q, std::move(hits), m.embedder, m.index, lib, want);
  // On the character road the character and file filters have already done their work.
  const bool filter = character_road ? (set_text(filters.show) || filters.action || !filters.kinds.empty())
                                     : filters.active();
  if (annotate_first) annotate(conn, hits);
  if (filter) {
    if (filters.action && m.embedder && any_shot(conn)) {
      try {
        if (!m.index->refresh(conn, *m.embedder)) m.leave_out(loading_part(PART_PICTURES));
      } catch (const models::ModelUnavailable& e) {
        log_unavailable("reelkit.search.hybrid", "visual search", e);
        m.leave_out(PART_PICTURES);
      }
    }
    hits = apply_filters(std::move(hits), filters, *m.index);
  }
  hits = detail::drop_repeats(conn, std::move(hits), m, size_t(std::max(limit, 0)), annotate_first);
  return finish(std::move(hits));
}

std::vector<SearchHit> hybrid_search(index::Connection& conn, const std::string& q, const SearchModels& m,
                                     const HybridOptions& o) {
  auto [query, negatives] = split_negatives(conn, q);
  std::vector<SearchHit> made;
  if (!o.candidates) {
    SearchOptions so = o;
    so.thumbs_dir = std::nullopt;
    made = search_candidates(conn, q, m, so);
  }
  const std::vector<SearchHit>& candidates = o.candidates ? *o.candidates : made;
  // The answer is built from copies: a kept candidate list stays as it was, so two searches on
  // one kept list never change each other's records.
  std::vector<SearchHit> hits = exclude(conn, candidates, negatives);
  const bool text = !util::strip(query).empty();
  if (o.reranker && text) {
    std::optional<AboutRequest> about;
    if (asks_about(query)) about = detail::about_request_for(conn, query, m, o.library_id);
    span s("reranker");
    hits = detail::rerank(conn, about ? about->sentence : query, std::move(hits), *o.reranker, m);
  }
  if (o.video && text) {
    span s("picture re-rank");
    hits = detail::video_rerank(conn, query, std::move(hits), *o.video, m, o.library_id, o.filters.value_or(Filters{}));
  }
  detail::join_split_quotes(conn, hits, query);

  std::vector<size_t> quotes, voiced;
  for (size_t k = 0; k < hits.size(); ++k) {
    const auto& h = hits[k];
    if ((h.kind == KIND_DIALOGUE || h.kind == KIND_SUBTITLE) && detail::says_verbatim(h.snippet, query))
      quotes.push_back(k);
    if (h.match == "voice") voiced.push_back(k);
  }
  if (!voiced.empty()) {
    // A voiced line keeps its place in the search's own order, whatever the re-rankers did.
    auto place = [&](const SearchHit& h) {
      for (size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        if (c.asset_id == h.asset_id && c.kind == h.kind && c.shot_id == h.shot_id &&
            (c.start_sec == h.start_sec || c.end_sec == h.end_sec))
          return i;
      }
      return candidates.size();
    };
    std::stable_sort(voiced.begin(), voiced.end(), [&](size_t a, size_t b) { return place(hits[a]) < place(hits[b]); });
  }
  if (!quotes.empty() || !voiced.empty()) {
    std::vector<size_t> front = quotes;
    for (size_t i : voiced)
      if (std::none_of(front.begin(), front.end(), [&](size_t f) { return hits[f] == hits[i]; })) front.push_back(i);
    std::vector<bool> in_front(hits.size(), false);
    for (size_t i : front) in_front[i] = true;
    std::vector<SearchHit> next;
    next.reserve(hits.size());
    for (size_t i : front) next.push_back(hits[i]);
    for (size_t i = 0; i < hits.size(); ++i)
      if (!in_front[i]) next.push_back(std::move(hits[i]));
    hits = std::move(next);
  }
  if (o.reranker && text)
    for (auto& h : hits) h.match = detail::is_direct(h, query) ? "direct" : "loose";
  hits = cut(std::move(hits), o.limit);
  if (o.thumbs_dir) {
    span s("thumbnails");
    attach_thumbnails(conn, hits, *o.thumbs_dir);
  }
  return hits;
}

}  // namespace reelkit::search
