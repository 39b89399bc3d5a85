// Re-ranking and direct matches: the text re-ranker reads the first RERANK_N results (a line's
// text, or what a shot shows) and its order is blended with the search's own by reciprocal
// rank; the picture re-ranker reorders searches about what is seen; each result is then marked
// "direct" when it matches the whole search.
#include <algorithm>
#include <numeric>

#include "reelkit/models/tagger.h"
#include "reelkit/search/left_out.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::search::detail {

// Builds the one text the re-ranker reads for a hit, with a lead-in that tells a shot from a
// spoken line.
std::string rerank_text(index::Connection& conn, const SearchHit& hit) {
  const bool picture = hit.kind == KIND_VISUAL || hit.kind == KIND_CHARACTER || hit.kind == KIND_DESCRIPTION;
  if (hit.shot_id && picture) {
    std::string body;
    if (auto row = conn.query_one("SELECT caption, tags FROM shots WHERE id = ?", {*hit.shot_id})) {
      auto caption = row->opt_text("caption");
      // Tags stand in only when the caption is null or empty; the two are not mixed.
      if (caption && !caption->empty()) {
        body = *caption;
      } else {
        auto tags = models::tagger::clean_tags(row->opt_text("tags"));
        for (size_t i = 0; i < tags.size(); ++i) body += (i ? ", " : "") + tags[i];
      }
    }
    std::string who;
    if (!hit.characters.empty()) {
      who = "Characters: ";
      for (size_t i = 0; i < hit.characters.size(); ++i) who += (i ? ", " : "") + hit.characters[i];
      who += ". ";
    }
    // strip removes the blank left at the end when the shot has neither caption nor tags.
    return util::strip("Video shot. " + who + body);
  }
  std::string text;
  // Square brackets are left out wherever they occur in the snippet, so the model reads plain
  // words.
  for (char c : hit.snippet)
    if (c != '[' && c != ']') text += c;
  return "Dialogue line: " + text;
}

std::vector<SearchHit> rerank(index::Connection& conn, const std::string& q, std::vector<SearchHit> hits,
                              Reranker& reranker, const SearchModels& m) {
  // Only the first RERANK_N hits are read; the rest can neither rise nor fall.
  const size_t n = std::min<size_t>(hits.size(), RERANK_N);
  std::vector<double> scores;
  try {
    std::vector<std::string> texts;
    texts.reserve(n);
    for (size_t i = 0; i < n; ++i) texts.push_back(rerank_text(conn, hits[i]));
    scores = reranker.scores(q, texts);
    // A re-ranker that answers for fewer or more texts than it read has failed.
    if (scores.size() != n)
      throw std::runtime_error("the re-ranker gave " + std::to_string(scores.size()) + " scores for " +
                               std::to_string(n) + " results");
  } catch (const std::exception& e) {
    // hits has not been touched up to here, so a failure returns the search's own order with no
    // relevance added.
    log_unavailable("reelkit.search.hybrid", "reranker", e);
    m.leave_out(PART_RERANKER);
    return hits;
  }
  // Set only on hits that were read; is_direct depends on this to know which ones have a score.
  for (size_t i = 0; i < n; ++i) hits[i].relevance = scores[i];
  std::vector<size_t> by_score_order(n);
  std::iota(by_score_order.begin(), by_score_order.end(), size_t(0));
  std::stable_sort(by_score_order.begin(), by_score_order.end(),
                   [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  std::vector<size_t> place(n);
  // Turns the sorted order around: place[i] is the rank the re-ranker gave to hit i.
  for (size_t p = 0; p < n; ++p) place[by_score_order[p]] = p;
  std::vector<double> blend(n);
  // Uses ranks, not raw scores, so the scale of the model does not matter. The hit at position 4
  // that the re-ranker puts first gets 1/60 + RERANK_BLEND/64.
  for (size_t i = 0; i < n; ++i) blend[i] = 1.0 / (60.0 + double(place[i])) + RERANK_BLEND / (60.0 + double(i));
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  // The sort is stable, so equal blends keep the search's order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return blend[a] > blend[b]; });
  std::vector<SearchHit> out;
  out.reserve(hits.size());
  for (size_t i : order) out.push_back(std::move(hits[i]));
  // Unread hits follow behind all the read ones.
  for (size_t i = n; i < hits.size(); ++i) out.push_back(std::move(hits[i]));
  return out;
}

bool is_direct(const SearchHit& hit, const std::string& q) {
  const bool line = hit.kind == KIND_DIALOGUE || hit.kind == KIND_SUBTITLE;
  if (line && says_verbatim(hit.snippet, q)) return true;
  // A hit without a re-ranker score can be direct only through the verbatim test above.
  if (!hit.relevance) return false;
  // Lines and pictures have separate cuts.
  return *hit.relevance >= (line ? DIRECT_CUT_DIALOGUE : DIRECT_CUT_PICTURE);
}

std::vector<SearchHit> video_rerank(index::Connection& conn, const std::string& q, std::vector<SearchHit> hits,
                                    const VideoRanker& video, const SearchModels& m,
                                    const std::optional<std::string>& library_id, const Filters& filters) {
  const auto side = filters.side();
  // Searches for speech keep their order. Without a chosen side, a said part found by split_query
  // counts as one; with the side "seen" the split is not consulted.
  if (side == "said") return hits;
  if (!side && split_query(q).said) return hits;
  const auto names = name_words(conn, q, m, library_id);
  // Either a character filter or a name in the search makes it a named one.
  const bool named = (filters.character && !filters.character->empty()) || !names.empty();
  const double dialogue = about_dialogue(m.text_embedder, q, names, side);
  return video.rerank(conn, q, std::move(hits), named, dialogue);
}

}  // namespace reelkit::search::detail
