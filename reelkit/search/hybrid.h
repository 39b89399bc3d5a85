// The search orchestrator: the agent's one search entry. `hybrid_search` takes the search's own
// ranking (`search_candidates`: minus-words, a show named in the query, the file scope, then
// one of the roads of `search_in_scope`), drops what mentions a minus-word, lets the optional
// text and picture re-rankers reorder it, joins quotes said over two lines, puts exact quotes
// and voiced lines first, marks results "direct" or "loose", cuts to the page and attaches
// thumbnails.
//
// Models that cannot be had never fail a search: a missing or failing picture or meaning model
// leaves its part of the candidates empty, the keyword retrieval over lines and file names
// still answers, and the part is named in `SearchModels::left_out` for the caller to report.
//
// Ownership: every call runs on the caller's thread with the caller's connection; nothing is
// kept between calls. The vector indexes guard themselves. `hybrid_search` answers copies of
// a given candidate list's records: the list itself is left as it was.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/models/base.h"
#include "reelkit/search/about.h"
#include "reelkit/search/anime.h"
#include "reelkit/search/embedders.h"
#include "reelkit/search/hit.h"
#include "reelkit/search/intent.h"
#include "reelkit/search/query.h"
#include "reelkit/search/semantic.h"
#include "reelkit/search/video.h"
#include "reelkit/search/visual.h"

namespace reelkit::search {

inline constexpr int RERANK_N = 40;
inline constexpr int NEGATIVE_EXTRA = 3;
inline constexpr double RERANK_BLEND = 1.0;
inline constexpr size_t VERBATIM_MIN_WORDS = 3;
inline constexpr double DIRECT_CUT_DIALOGUE = 0.0;
inline constexpr double DIRECT_CUT_PICTURE = -2.5;
inline constexpr int REACH_EACH = 4;
inline constexpr int REACH_AT = 10;
inline constexpr double REACH_UNSURE = 0.15;
inline constexpr double REACH_LINE_SCORE = 0.7;
inline constexpr int CONTEXT_SHOTS = 300;
inline constexpr int NAME_MIN_USES = 3;
inline constexpr double NAME_CAPITALISED = 0.8;
inline constexpr double ABOUT_CAPITALISED = 0.3;
inline constexpr double ABOUT_CASED_BELOW = 0.5;
inline constexpr double LOUD_DB = 6.0;
inline constexpr double QUIET_DB = -8.0;
inline constexpr double VOICE_WEIGHT = 1.0;
inline constexpr bool VOICE_ADDS_SHOTS = false;
// Ordering results by how loud their lines are said; off.
inline constexpr bool VOICE_RANKING = false;
inline constexpr double NAME_LOOK_SHARE = 0.05;
inline constexpr double HAIR_SHARE = 0.5;
inline constexpr std::array<double, 2> CHARACTER_BLEND = {1.0, 1.0};


// The text re-ranker: one relevance score per text against the query, higher is better; an
// empty list for no texts. Errors reach the caller (the search then keeps its own order).
class Reranker {
 public:
  virtual ~Reranker() = default;
  virtual std::vector<double> scores(const std::string& q, const std::vector<std::string>& texts) = 0;
};

// Searches of characters and shot tags, supplied by the character layer when it is present.
// `character_search` answers none when the query names no known character and no id is given;
// `likeness` lets people not yet well named be found by face likeness (the routing's own
// character search), off for the seen part of a said-and-seen search. A part a failing model
// leaves out is told to `leave_out`.
struct CharacterServices {
  std::function<std::optional<std::vector<SearchHit>>(
      index::Connection&, const std::string& q, const std::optional<std::string>& library_id, int limit,
      const std::optional<std::vector<std::string>>& character_ids, bool likeness,
      const std::function<void(const std::string&)>& leave_out)>
      character_search;
  std::function<std::vector<SearchHit>(index::Connection&, const std::string& q,
                                       const std::optional<std::string>& library_id, int limit)>
      tag_search;
  // (file id, line start rounded to 2 decimals) of every line said in the voice of one of the
  // characters; none: voices are not known here.
  using LineKeys = std::set<std::pair<std::string, double>>;
  std::function<LineKeys(index::Connection&, const std::vector<std::string>& character_ids)> lines_by;
  // The pairs of `hits` whose line is said in the voice of a character named like none of
  // `exclude`.
  std::function<LineKeys(index::Connection&, const std::vector<SearchHit>& hits, const std::vector<std::string>& exclude)>
      voice_owners;
  // (ids of the cast members named in `rest` that no character row named in `known` covers,
  // the words of `rest` left after their names).
  std::function<std::pair<std::vector<std::string>, std::string>(index::Connection&, const std::string& rest,
                                                                 const std::optional<std::string>& library_id,
                                                                 const std::set<std::string>& known)>
      cast_in_query;
  // Every shot with faces paired with how much it looks like the characters and cast members
  // (-1: no value for that shot); none when nothing can be told.
  std::function<std::optional<std::pair<std::vector<std::string>, std::vector<double>>>(
      index::Connection&, const std::vector<std::string>& character_ids, const std::vector<std::string>& cast_only)>
      person_likeness;
};

// The models and indexes one search reads. `index` is required; every model may be absent.
struct SearchModels {
  VisualIndex* index = nullptr;
  models::ImageEmbedder* embedder = nullptr;
  QueryEmbedder* text_embedder = nullptr;
  SemanticIndex* semantic_index = nullptr;
  CharacterServices characters;
  // Filled during the search: the parts left out, each once, in the order first met.
  std::vector<std::string>* left_out = nullptr;
  void leave_out(const std::string& part) const;
};

struct SearchOptions {
  std::optional<std::string> library_id;
  int limit = 50;
  std::optional<std::filesystem::path> thumbs_dir;
  std::optional<Filters> filters;
};

// The list weights of the general search's six lists (keyword lines, meaning lines, pictures,
// descriptions, tags, file names) for a query's dialogue share.
std::array<double, 6> fuse_weights(double dialogue);

// (a known show the query names after "in" or "from", the query without that phrase); (none,
// q) when none.
std::pair<std::optional<std::string>, std::string> show_in_query(index::Connection& conn, const std::string& q);

// The search's own ranking: at most max(limit, RERANK_N) hits, minus-words honoured, no
// thumbnails.
std::vector<SearchHit> search_candidates(index::Connection& conn, const std::string& q, const SearchModels& m,
                                         const SearchOptions& o = {});

// The router inside the file scope: one road, annotated, filtered, finished; at most `limit`.
std::vector<SearchHit> search_in_scope(index::Connection& conn, const std::string& q, const SearchModels& m,
                                       const SearchOptions& o);

struct HybridOptions : SearchOptions {
  Reranker* reranker = nullptr;
  // A list made earlier by search_candidates for the same search; none: made here.
  const std::vector<SearchHit>* candidates = nullptr;
  const VideoRanker* video = nullptr;
};

std::vector<SearchHit> hybrid_search(index::Connection& conn, const std::string& q, const SearchModels& m,
                                     const HybridOptions& o = {});

// Shots that look like `shot_id`, annotated and finished. Throws ShotNotFound for an unknown shot.
std::vector<SearchHit> similar(index::Connection& conn, const std::string& shot_id, const SearchModels& m,
                               const std::optional<std::string>& library_id = std::nullopt, int limit = 30,
                               const std::optional<std::filesystem::path>& thumbs_dir = std::nullopt);

namespace detail {
// Word runs (letters, digits, underscore) of the case-folded text.
std::vector<std::string> words_of(const std::string& text);
bool says_verbatim(const std::string& line, const std::string& q);
void join_split_quotes(index::Connection& conn, std::vector<SearchHit>& hits, const std::string& q);
// Keeps the first of lines overlapping in one file and of pictures that look the same, and at
// most `keep` hits: those that would come after cannot change the ones before. `annotated`
// false: the hits are not annotated yet, and only those the pass reaches are (a hit's
// annotation needs nothing of the others).
std::vector<SearchHit> drop_repeats(index::Connection& conn, std::vector<SearchHit> hits, const SearchModels& m,
                                    size_t keep = SIZE_MAX, bool annotated = true);
void describe_visual_hits(index::Connection& conn, std::vector<SearchHit>& hits);
void finish(index::Connection& conn, std::vector<SearchHit>& hits, const std::optional<std::filesystem::path>& thumbs);

std::pair<std::vector<SearchHit>, std::vector<SearchHit>> to_lift(double dialogue, const std::vector<SearchHit>& speech,
                                                                  const std::vector<SearchHit>& visual);
std::vector<SearchHit> within_reach(std::vector<SearchHit> fused, const std::vector<std::vector<SearchHit>>& bests);
// The hits of `kinds` only, in order.
void keep_kinds(std::vector<SearchHit>& hits, const std::set<std::string>& kinds);
// What reading a search finds: the words of it that are names (name_words) and how much it
// reads as being about what is said (about_dialogue).
struct SearchReading {
  std::set<std::string> names;
  double dialogue = DEFAULT_DIALOGUE;
};
SearchReading read_search(index::Connection& conn, const std::string& q, const SearchModels& m,
                          const std::optional<std::string>& library_id, const std::optional<std::string>& side);

// With `kinds` (Filters::hit_kinds), every list is of those kinds only before the fusion cuts
// it to `want`. With `reading`, the search is read here (into it) instead of taking `dialogue`.
std::vector<SearchHit> general_search(index::Connection& conn, const std::string& q, const SearchModels& m,
                                      const std::optional<std::string>& library_id, int want, double dialogue,
                                      const std::optional<std::string>& side,
                                      const std::optional<std::set<std::string>>& kinds = std::nullopt,
                                      SearchReading* reading = nullptr);

// The casefolded words of q that are names: every word of the name of each known character the
// query names (the family name too when only the first was typed), and the other words of three
// letters or more that the dialogue capitalises mid-sentence (people::capitalised_uses) at
// least NAME_MIN_USES times and in at least NAME_CAPITALISED of their uses.
std::set<std::string> name_words(index::Connection& conn, const std::string& q, const SearchModels& m,
                                 const std::optional<std::string>& library_id);
std::optional<AboutRequest> about_request_for(index::Connection& conn, const std::string& q, const SearchModels& m,
                                              const std::optional<std::string>& library_id);
double about_dialogue(QueryEmbedder* text_embedder, const std::string& q, const std::set<std::string>& names,
                      const std::optional<std::string>& side);

std::vector<SearchHit> said_lines(index::Connection& conn, const std::string& said, const SearchModels& m,
                                  const std::optional<std::string>& library_id, int want);
std::vector<SearchHit> speech_search(index::Connection& conn, const QueryParts& parts, const SearchModels& m,
                                     const std::optional<std::string>& library_id, int want);
std::optional<int> voice_level(const std::string& q);

// Shots saying a line: the shots a line like the said part is spoken over, ranked with how they
// look like the seen part (and, with search v2, by the said-and-seen evidence).
inline constexpr std::array<double, 3> MIXED_BLEND = {2.0, 1.0, 1.0};
std::vector<SearchHit> shot_hits(index::Connection& conn, const std::vector<std::string>& shot_ids);
std::vector<SearchHit> looking_like(index::Connection& conn, const std::string& seen, const SearchModels& m,
                                    const std::optional<std::string>& library_id, int want);
std::optional<std::vector<float>> line_likeness(const std::string& said, const std::vector<std::string>& texts,
                                                QueryEmbedder* text_embedder);
std::vector<float> behind(const std::vector<float>& x, double floor);
std::set<std::string> assets_of(index::Connection& conn, const std::vector<std::string>& shot_ids);
std::map<std::string, std::vector<std::string>> neighbours(index::Connection& conn,
                                                           const std::vector<std::string>& shot_ids);
std::vector<SearchHit> said_and_seen(index::Connection& conn, const std::vector<SearchHit>& lines,
                                     const std::vector<std::string>& named, const std::vector<std::string>& names,
                                     const std::string& look, const SearchModels& m,
                                     const std::optional<std::string>& library_id, const std::vector<SearchHit>& voiced,
                                     const std::string& said_part = "");
// Named characters in picture results: the files where every one of them is seen, the shots
// where only someone else is, the shots whose hair colours are none of theirs, and picture
// results that look like the name words (topped up to half of `want`).
std::set<std::string> character_files(index::Connection& conn, const std::vector<std::string>& char_ids);
std::set<std::string> shots_of_others(index::Connection& conn, const std::vector<std::string>& shot_ids,
                                      const std::vector<std::string>& char_ids);
std::set<std::string> hair(const std::optional<std::string>& tags);
std::set<std::string> not_their_hair(index::Connection& conn, const std::vector<std::string>& shot_ids,
                                     const std::vector<std::string>& char_ids);
std::vector<SearchHit> looks_like_name(index::Connection& conn, const std::vector<SearchHit>& hits, VisualIndex& index,
                                       models::ImageEmbedder& embedder, const std::set<std::string>& names,
                                       const std::string& q, const std::optional<std::string>& library_id, int want);
// The characters' own lines first, then the lines said while they are on screen in no one
// else's voice; the rest dropped.
std::vector<SearchHit> said_while_on_screen(index::Connection& conn, const std::vector<SearchHit>& hits,
                                            const std::vector<std::string>& characters, const SearchModels& m);
std::vector<SearchHit> shots_saying(index::Connection& conn, const QueryParts& parts, const SearchModels& m,
                                    const std::optional<std::string>& library_id, int want);
std::vector<SearchHit> mood_first(index::Connection& conn, std::vector<SearchHit> hits, const std::string& q);
// The general and character roads' voice ranking for a query about shouting or whispering.
// With VOICE_RANKING off it hands `hits` back as they came and reads nothing.
std::vector<SearchHit> with_voice(index::Connection& conn, const std::string& q, std::vector<SearchHit> hits,
                                  models::ImageEmbedder* embedder, VisualIndex* index,
                                  const std::optional<std::string>& library_id, int want);

std::string rerank_text(index::Connection& conn, const SearchHit& hit);
std::vector<SearchHit> rerank(index::Connection& conn, const std::string& q, std::vector<SearchHit> hits,
                              Reranker& reranker, const SearchModels& m);
bool is_direct(const SearchHit& hit, const std::string& q);
std::vector<SearchHit> video_rerank(index::Connection& conn, const std::string& q, std::vector<SearchHit> hits,
                                    const VideoRanker& video, const SearchModels& m,
                                    const std::optional<std::string>& library_id, const Filters& filters);
}  // namespace detail

}  // namespace reelkit::search
