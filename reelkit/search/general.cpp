// The general search: every kind of match the index holds, fused by rank with weights that
// follow how much the query reads as being about what is said, the best few lines and pictures
// lifted into the re-ranker's reach, and lines saying the whole query word for word first.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "reelkit/host/trace.h"
#include "reelkit/search/alongside.h"
#include "reelkit/search/fuse.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/search/keyword.h"
#include "reelkit/search/left_out.h"
#include "reelkit/util/log.h"

namespace reelkit::search {

void SearchModels::leave_out(const std::string& part) const {
  if (!left_out) return;
  if (std::find(left_out->begin(), left_out->end(), part) == left_out->end()) left_out->push_back(part);
}

std::array<double, 6> fuse_weights(double dialogue) {
  const double d2 = dialogue * dialogue;
  const double s = 1.0 - d2 * d2;
  return {0.6 + 0.8 * d2, 0.3 + 1.5 * d2, 0.3 + 1.125 * s, 0.2 + 0.75 * s, 0.1 + 0.625 * s, 1.0};
}

namespace detail {

void keep_kinds(std::vector<SearchHit>& hits, const std::set<std::string>& kinds) {
  hits.erase(std::remove_if(hits.begin(), hits.end(), [&](const SearchHit& h) { return !kinds.count(h.kind); }),
             hits.end());
}

std::pair<std::vector<SearchHit>, std::vector<SearchHit>> to_lift(double dialogue, const std::vector<SearchHit>& speech,
                                                                  const std::vector<SearchHit>& visual) {
  const bool unsure = dialogue >= REACH_UNSURE;
  const bool lines = unsure || (!speech.empty() && speech.front().score >= REACH_LINE_SCORE);
  auto first = [](const std::vector<SearchHit>& v) {
    return std::vector<SearchHit>(v.begin(), v.begin() + std::min<size_t>(v.size(), REACH_EACH));
  };
  return {lines ? first(speech) : std::vector<SearchHit>{}, unsure ? first(visual) : std::vector<SearchHit>{}};
}

std::vector<SearchHit> within_reach(std::vector<SearchHit> fused, const std::vector<std::vector<SearchHit>>& bests) {
  using Key = std::tuple<std::string, double, std::string>;
  std::map<Key, size_t> keys;
  for (size_t i = 0; i < fused.size(); ++i) keys[{fused[i].asset_id, fused[i].start_sec, fused[i].kind}] = i;
  const size_t far = REACH_AT + 2 * REACH_EACH;
  std::vector<SearchHit> lift;
  std::set<size_t> taken;  // positions of `fused` moved into `lift`
  for (const auto& list : bests)
    for (const auto& hit : list) {
      auto it = keys.find({hit.asset_id, hit.start_sec, hit.kind});
      if (it == keys.end()) {
        lift.push_back(hit);
      } else if (it->second >= far && taken.insert(it->second).second) {
        lift.push_back(fused[it->second]);
      }
    }
  if (lift.empty()) return fused;
  std::vector<SearchHit> rest;
  rest.reserve(fused.size());
  for (size_t i = 0; i < fused.size(); ++i)
    if (!taken.count(i)) rest.push_back(std::move(fused[i]));
  std::vector<SearchHit> out;
  out.reserve(rest.size() + lift.size());
  const size_t at = std::min<size_t>(REACH_AT, rest.size());
  std::move(rest.begin(), rest.begin() + at, std::back_inserter(out));
  std::move(lift.begin(), lift.end(), std::back_inserter(out));
  std::move(rest.begin() + at, rest.end(), std::back_inserter(out));
  return out;
}

std::vector<SearchHit> general_search(index::Connection& conn, const std::string& q, const SearchModels& m,
                                      const std::optional<std::string>& library_id, int want, double dialogue,
                                      const std::optional<std::string>& side,
                                      const std::optional<std::set<std::string>>& kinds, SearchReading* reading) {
  // The keyword statements run here while the picture, meaning and tag retrievers run beside
  // them; each list is the same as when they run one after another. Reading the search is done
  // beside them too, on the meaning retriever's thread ahead of it (the only retriever that
  // needs it), or on one of its own: the lines are ranked meanwhile, on this thread's
  // connection, whose pages are the warmest.
  std::vector<SearchHit> lines, files, visual, speech, described, tagged;
  auto read = [&q, &library_id, &side, reading](index::Connection& c, const SearchModels& mm) {
    *reading = read_search(c, q, mm, library_id, side);
  };
  std::optional<Alongside> pictures, meaning, tags, read_apart;
  if (side != "said") {
    if (!m.embedder) {
      m.leave_out(PART_PICTURES);
    } else {
      pictures.emplace(conn, m, [&](index::Connection& c, const SearchModels& mm) {
        span s("pictures");
        try {
          visual = visual_search(c, *mm.index, *mm.embedder, q, library_id);
        } catch (const IndexLoading&) {
          mm.leave_out(loading_part(PART_PICTURES));
        } catch (const models::ModelUnavailable& e) {
          log_unavailable("reelkit.search.hybrid", "visual search", e);
          mm.leave_out(PART_PICTURES);
        }
      });
    }
  }
  if (m.text_embedder && m.semantic_index) {
    meaning.emplace(conn, m, [&](index::Connection& c, const SearchModels& mm) {
      if (reading) read(c, mm);
      const double d = reading ? reading->dialogue : dialogue;
      span s("meaning");
      try {
        auto found = semantic_search(c, *mm.semantic_index, *mm.text_embedder, q, library_id, 40, 0.04 + 0.06 * d);
        speech = std::move(found.speech);
        described = std::move(found.descriptions);
      } catch (const IndexLoading&) {
        mm.leave_out(loading_part(PART_MEANING));
      } catch (const std::exception& e) {
        log_unavailable("reelkit.search.hybrid", "meaning search", e);
        mm.leave_out(PART_MEANING);
      }
    });
  }
  if (reading && !meaning) read_apart.emplace(conn, m, read);
  if (side != "said" && m.characters.tag_search) {
    tags.emplace(conn, m, [&](index::Connection& c, const SearchModels& mm) {
      span s("tags");
      tagged = mm.characters.tag_search(c, q, library_id, std::min(want, 20));
    });
  } else {
    span s("tags");
  }
  {
    span s("words");
    if (side != "seen") {
      for (auto& h : keyword_search(conn, q, library_id, want, kinds))
        (h.kind == KIND_FILENAME ? files : lines).push_back(std::move(h));
    }
  }
  if (pictures) pictures->wait();
  if (meaning) meaning->wait();
  else m.leave_out(PART_MEANING);
  if (tags) tags->wait();
  if (read_apart) read_apart->wait();
  if (reading) dialogue = reading->dialogue;
  if (side == "seen") speech.clear();
  if (side == "said") described.clear();
  // Results of kinds the filters drop leave the lists before the fusion's cut, where they would
  // take the places of those kept.
  if (kinds)
    for (auto* list : {&speech, &visual, &described, &tagged}) keep_kinds(*list, *kinds);
  const auto w = fuse_weights(dialogue);
  auto fused = fuse({lines, speech, visual, described, tagged, files},
                    FuseOptions{60.0, want, std::vector<double>(w.begin(), w.end())});
  auto [lift_lines, lift_pictures] = to_lift(dialogue, speech, visual);
  fused = within_reach(std::move(fused), {lift_lines, lift_pictures});

  std::vector<SearchHit> quotes;
  for (const auto& h : lines)
    if (says_verbatim(h.snippet, q)) quotes.push_back(h);
  if (quotes.empty()) return fused;
  std::vector<SearchHit> out = quotes;
  for (auto& h : fused) {
    bool same = std::any_of(quotes.begin(), quotes.end(), [&](const SearchHit& qh) {
      return qh.asset_id == h.asset_id && qh.start_sec == h.start_sec;
    });
    if (!same) out.push_back(std::move(h));
  }
  if (out.size() > size_t(std::max(want, 0))) out.erase(out.begin() + std::max(want, 0), out.end());
  return out;
}

}  // namespace detail
}  // namespace reelkit::search
