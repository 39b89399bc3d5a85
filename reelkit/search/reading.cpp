// Reading a search: which of its words are names, how dialogue-like it is, lines about someone,
// lines saying the said part (with those spoken over the shots the seen part points to first),
// the voice level it asks for and the mood it names.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "reelkit/host/trace.h"
#include "reelkit/people/characters.h"
#include "reelkit/search/left_out.h"
#include "reelkit/search/alongside.h"
#include "reelkit/search/fuse.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/search/intent.h"
#include "reelkit/search/keyword.h"
#include "reelkit/search/name_uses.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::search::detail {

namespace {


// The class takes digits and the underscore away from the word characters, which leaves runs of
// three or more letters; shorter words are not looked up as names.
const util::Regex& candidate_re() {
  static const util::Regex re("[^\\W\\d_]{3,}");
  return re;
}
// Serves two ends: voice_level tests for it, and speech_search cuts its matches out of the picture
// text. "crying out" is loud, while "crying" alone is left to the mood table.
const util::Regex& loud_re() {
  static const util::Regex re(
      "\\b(?:shout\\w*|yell\\w*|scream\\w*|roar\\w*|shriek\\w*|howl\\w*|cry(?:ing)? out|cries out|bellow\\w*)\\b",
      util::Regex::Options{.ignore_case = true});
  return re;
}
const util::Regex& quiet_re() {
  static const util::Regex re("\\b(?:whisper\\w*|murmur\\w*|mutter\\w*|quietly|softly)\\b",
                              util::Regex::Options{.ignore_case = true});
  return re;
}

// Keys are compared with whole lower-case words of the search, values with whole tags of a shot.
// One matching tag is enough, so "sad" accepts a shot tagged only "tears".
const std::map<std::string, std::vector<std::string>>& mood_tags() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"crying", {"crying", "streaming tears", "tears"}},
      {"cry", {"crying", "tears"}},
      {"tears", {"crying", "tears"}},
      {"sad", {"frown", "sad", "tears"}},
      {"angry", {"anger vein", "angry", "clenched teeth"}},
      {"furious", {"anger vein", "angry"}},
      {"mad", {"anger vein", "angry"}},
      {"smiling", {"grin", "smile"}},
      {"smile", {"grin", "smile"}},
      {"happy", {"grin", "happy", "smile"}},
      {"laughing", {"laughing"}},
      {"scared", {"fear", "scared", "trembling"}},
      {"afraid", {"scared", "trembling"}},
      {"shocked", {"constricted pupils", "shaded face", "surprised"}},
      {"surprised", {"surprised", "wide-eyed"}},
      {"blushing", {"blush"}},
      {"embarrassed", {"blush", "embarrassed"}},
  };
  return m;
}

// Case is folded before duplicates are dropped, so "Rin rin" yields one word; the order of first
// appearance is kept.
std::vector<std::string> distinct_candidates(const std::string& q) {
  std::vector<std::string> out;
  for (const auto& mt : candidate_re().finditer(util::casefold(q)))
    if (std::find(out.begin(), out.end(), mt.str()) == out.end()) out.push_back(mt.str());
  return out;
}

// The shots the seen part points to: those holding every character it names, and the best
// CONTEXT_SHOTS by picture for its other words, whatever their scores.
std::unordered_set<std::string> context_shots(index::Connection& conn, const std::string& look, const SearchModels& m,
                                              const std::optional<std::string>& library_id) {
  std::unordered_set<std::string> out;
  // A blank look points nowhere, and the caller then keeps the lines in their own order.
  if (util::strip(look).empty()) return out;
  const auto split = people::find_characters_in_query(conn, look, library_id);
  if (!split.found.empty()) {
    std::vector<std::string> ids;
    for (const auto& c : split.found) ids.push_back(c.id);
    for (const auto& [sid, _] : people::shots_with_characters(conn, ids)) out.insert(sid);
  }
  // "Rin saying thank you": the shots Rin is in count whether or not any picture vector exists;
  // the picture part looks for what the other words describe.
  const std::string& seen = split.remaining;
  if (util::strip(seen).empty()) return out;
  // Asked before the model check, so a library without shots does not report the picture part as
  // left out.
  if (!any_shot(conn)) return out;
  if (!m.embedder) {
    m.leave_out(PART_PICTURES);
    return out;
  }
  span s("pictures");
  try {
    const auto set = m.index->set_for(conn, *m.embedder);
    if (set->rows.empty()) return out;
    auto qv = query_vector(*m.embedder, seen);
    // Scores run parallel to set->rows: adjusted[i] belongs to rows[i], which is why positions are
    // sorted below and not the scores themselves.
    auto adjusted = set->shot_scores(*qv).adjusted;
    std::vector<size_t> order(adjusted.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Capped at the number of rows, because partial_sort must not be given a middle past the end.
    const size_t take = std::min<size_t>(order.size(), CONTEXT_SHOTS);
    std::partial_sort(order.begin(), order.begin() + take, order.end(),
                      [&](size_t a, size_t b) { return adjusted[a] > adjusted[b]; });
    for (size_t i = 0; i < take; ++i) out.insert(set->rows[order[i]].id);
  } catch (const IndexLoading&) {
    // An index still loading is reported under its own part name. In both handlers the shots
    // already found through characters stay in the answer; other exceptions leave the function.
    m.leave_out(loading_part(PART_PICTURES));
  } catch (const models::ModelUnavailable& e) {
    log_unavailable("reelkit.search.hybrid", "visual search", e);
    m.leave_out(PART_PICTURES);
  }
  return out;
}

}  // namespace

// Collects names from two sources: characters recognised in the search, and words that the
// library's text mostly writes with a capital. The result is case-folded, so whoever tests a word
// against it must fold that word too.
std::set<std::string> name_words(index::Connection& conn, const std::string& q, const SearchModels& m,
                                 const std::optional<std::string>& library_id) {
  (void)m;
  std::set<std::string> words;
  // A character the query names brings every word of its name, typed or not: a character
  // whose name is rarely said mid-sentence is still a name here.
  static const util::Regex blank("\\s+");
  for (const auto& c : people::find_characters_in_query(conn, q, library_id).found)
    for (const auto& w : blank.split(util::strip(c.name)))
      if (!w.empty()) words.insert(util::casefold(w));
  std::vector<std::string> candidates;
  for (auto& c : distinct_candidates(q))
    if (!words.count(c)) candidates.push_back(std::move(c));
  // Answers come back in the order of the candidates, so uses[i] must be read with candidates[i].
  const auto uses = kept_capitalised_uses(conn, candidates);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto [upper, lower] = uses[i];
    // Both tests are needed. A word with 30 capitalised and 10 lower-case uses has a share of 0.75
    // to hold against NAME_CAPITALISED; a word with no uses at all would pass that share test as 0
    // >= 0, so only the minimum count can stop it.
    if (upper >= NAME_MIN_USES && upper >= NAME_CAPITALISED * double(upper + lower)) words.insert(candidates[i]);
  }
  return words;
}

// Names are worked out first because the dialogue estimate takes them as input.
SearchReading read_search(index::Connection& conn, const std::string& q, const SearchModels& m,
                          const std::optional<std::string>& library_id, const std::optional<std::string>& side) {
  span s("reading the search");
  SearchReading out;
  out.names = name_words(conn, q, m, library_id);
  out.dialogue = about_dialogue(m.text_embedder, q, out.names, side);
  return out;
}

// Tries the strict names first. If that gives no request, the subject word alone is tested against
// ABOUT_CAPITALISED instead of NAME_CAPITALISED, and on success it is added to the names for a
// second attempt.
std::optional<AboutRequest> about_request_for(index::Connection& conn, const std::string& q, const SearchModels& m,
                                              const std::optional<std::string>& library_id) {
  auto names = name_words(conn, q, m, library_id);
  if (auto about = about_request(q, names)) return about;
  auto word = subject_word(q);
  if (!word || util::char_count(*word) < 3) return std::nullopt;
  // One word is asked about, so the first pair is its answer.
  auto [upper, lower] = kept_capitalised_uses(conn, {*word}).front();
  if (upper < NAME_MIN_USES || upper < ABOUT_CAPITALISED * double(upper + lower)) return std::nullopt;
  names.insert(*word);
  auto about = about_request(q, names);
  if (!about) return std::nullopt;
  // Marks a subject that passed with a capitalised share still below ABOUT_CASED_BELOW, so later
  // steps can tell it from a clear name.
  about->cased = upper < ABOUT_CASED_BELOW * double(upper + lower);
  return about;
}

double about_dialogue(QueryEmbedder* text_embedder, const std::string& q, const std::set<std::string>& names,
                      const std::optional<std::string>& side) {
  // A side chosen by the user settles the matter without asking the model.
  if (side == "said") return 1.0;
  if (side == "seen") return 0.0;
  return shared_intent().dialogue_probability(text_embedder, q, std::vector<std::string>(names.begin(), names.end()));
}

std::vector<SearchHit> said_lines(index::Connection& conn, const std::string& said, const SearchModels& m,
                                  const std::optional<std::string>& library_id, int want) {
  // Declared before beside, so they outlive it if the word search throws: locals are destroyed in
  // reverse order, and the closure writes to meaning.
  std::vector<SearchHit> words, meaning;
  std::optional<Alongside> beside;
  if (m.text_embedder && m.semantic_index) {
    // meaning belongs to the closure until wait() returns, while this function fills words in the
    // meantime; the closure uses the connection and models handed to it, not the outer ones.
    beside.emplace(conn, m, [&](index::Connection& c, const SearchModels& mm) {
      span s("meaning");
      try {
        meaning = semantic_search(c, *mm.semantic_index, *mm.text_embedder, said, library_id, want, 0.1).speech;
      } catch (const IndexLoading&) {
        mm.leave_out(loading_part(PART_MEANING));
      } catch (const std::exception& e) {
        // Catches any standard exception, so a failed meaning search costs only its own half and
        // the word matches still answer.
        log_unavailable("reelkit.search.hybrid", "meaning search", e);
        mm.leave_out(PART_MEANING);
      }
    });
  }
  {
    // Matches on file names are dropped, as they are not lines that somebody speaks.
    span s("words");
    for (auto& h : keyword_search(conn, said, library_id, want))
      if (h.kind != KIND_FILENAME) words.push_back(std::move(h));
  }
  // Both lists are complete only after this wait, so the fusion has to come later.
  if (beside) beside->wait();
  else m.leave_out(PART_MEANING);
  return fuse({words, meaning}, FuseOptions{60.0, want, std::nullopt});
}

std::optional<int> voice_level(const std::string& q) {
  // Loud is tested first, so a search with both "whispering" and "shouting" gives 1.
  if (loud_re().search(q)) return 1;
  if (quiet_re().search(q)) return -1;
  return std::nullopt;
}

std::vector<SearchHit> speech_search(index::Connection& conn, const QueryParts& parts, const SearchModels& m,
                                     const std::optional<std::string>& library_id, int want) {
  // A picture shows no loudness: "yelling" must not steer the picture search.
  const std::string look = loud_re().sub(quiet_re().sub(parts.seen, " "), " ");
  // lines and context are declared outside the block so that they outlive the closure that fills
  // context.
  std::vector<SearchHit> lines;
  std::unordered_set<std::string> context;
  {
    std::optional<Alongside> pointed;
    if (!util::strip(look).empty())
      pointed.emplace(conn, m, [&](index::Connection& c, const SearchModels& mm) {
        context = context_shots(c, look, mm, library_id);
      });
    // Runs while the context shots are being looked up; context may be read only after the wait
    // below.
    lines = said_lines(conn, parts.said.value_or(""), m, library_id, want);
    if (pointed) pointed->wait();
  }
  // With nothing pointed to there is nothing to lift, and the lines keep their order.
  if (context.empty()) return lines;
  std::vector<SearchHit> during;
  // Finds the last shot starting at or before the line. With shots at 0, 4 and 9 seconds, a line
  // at 6.2 falls to the shot at 4; a line before the first shot gets none.
  index::Statement covering(
      conn, "SELECT id FROM shots WHERE asset_id = ? AND start_sec <= ? ORDER BY start_sec DESC LIMIT 1");
  for (const auto& h : lines) {
    // The statement is reused for each line, so it is reset before new values are bound.
    covering.reset();
    covering.bind_all({h.asset_id, h.start_sec});
    if (covering.step() && context.count(covering.row().text(size_t{0}))) during.push_back(h);
  }
  // Lines over a context shot stand in both lists and so gain on the others, which remain in the
  // answer. The weights follow the order of the lists.
  return fuse({during, lines}, FuseOptions{60.0, want, std::vector<double>{1.5, 1.0}});
}

std::vector<SearchHit> with_voice(index::Connection& conn, const std::string& q, std::vector<SearchHit> hits,
                                  models::ImageEmbedder* embedder, VisualIndex* index,
                                  const std::optional<std::string>& library_id, int want) {
  // Loudness is not measured per line yet, so there is nothing to order by; whoever turns the
  // switch on must build the ordering first.
  static_assert(!VOICE_RANKING, "the voice ranking is switched on but not built");
  (void)conn;
  (void)q;
  (void)embedder;
  (void)index;
  (void)library_id;
  (void)want;
  return hits;
}

// Moves hits whose shot carries a wanted mood tag to the front. No hit is dropped, and within both
// groups the earlier order is kept.
std::vector<SearchHit> mood_first(index::Connection& conn, std::vector<SearchHit> hits, const std::string& q) {
  static const util::Regex letters("[a-z]+");
  std::set<std::string> wanted;
  for (const auto& mt : letters.finditer(util::casefold(q))) {
    auto it = mood_tags().find(mt.str());
    if (it != mood_tags().end()) wanted.insert(it->second.begin(), it->second.end());
  }
  std::vector<std::string> ids;
  for (const auto& h : hits)
    if (h.shot_id) ids.push_back(*h.shot_id);
  // Without a mood word or a shot to look up, the database is not asked.
  if (wanted.empty() || ids.empty()) return hits;
  std::unordered_set<std::string> mood;
  constexpr size_t CHUNK = 500;
  for (size_t at = 0; at < ids.size(); at += CHUNK) {
    const size_t n = std::min(CHUNK, ids.size() - at);
    std::string marks;
    std::vector<index::Value> params;
    for (size_t i = 0; i < n; ++i) {
      marks += i ? ",?" : "?";
      params.emplace_back(ids[at + i]);
    }
    for (const auto& r : conn.query("SELECT id, tags FROM shots WHERE id IN (" + marks + ")", params)) {
      const std::string tags = r.text("tags");
      size_t start = 0;
      // With <= the piece after the last comma is read too. For "smile,tears" the pieces start at
      // 0 and 6; the next start is 12, past the length of 11, and the loop ends.
      while (start <= tags.size()) {
        size_t comma = tags.find(',', start);
        if (comma == std::string::npos) comma = tags.size();
        // Compares the whole stripped tag, so "smile" does not match "smiley".
        if (wanted.count(util::strip(std::string_view(tags).substr(start, comma - start)))) {
          mood.insert(r.text("id"));
          break;
        }
        start = comma + 1;
      }
    }
  }
  std::vector<SearchHit> first, rest;
  // The group is chosen before the hit is moved from; a hit without a shot goes to the rest.
  for (auto& h : hits) (h.shot_id && mood.count(*h.shot_id) ? first : rest).push_back(std::move(h));
  std::move(rest.begin(), rest.end(), std::back_inserter(first));
  return first;
}

}  // namespace reelkit::search::detail
