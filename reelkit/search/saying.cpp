// Shots saying a line: for a query with a seen and a said part and the Shots switch on, the
// shots a matching line is spoken over, ranked with how they look. Two rankings: the
// said-and-seen one (line, person and look evidence added as spreads behind the best, a soft
// AND), and the older fusion of "looks right and is said over", "looks right" and "is said
// over", which answers whenever the first has nothing to offer.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "reelkit/host/trace.h"
#include "reelkit/people/characters.h"
#include "reelkit/search/alongside.h"
#include "reelkit/search/characters.h"
#include "reelkit/search/left_out.h"
#include "reelkit/search/fuse.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::search::detail {

namespace {


// The most ids put into one statement, which bounds its bound values: 1200 ids are asked for as
// 500, 500 and 200.
constexpr size_t CHUNK = 500;

// The shot of a file that starts last at or before a second; one prepared statement for all
// the lines of a search.
class Covering {
 public:
  explicit Covering(index::Connection& conn)
      : st_(conn, "SELECT id FROM shots WHERE asset_id = ? AND start_sec <= ? ORDER BY start_sec DESC LIMIT 1") {}
  // None when the line starts before the first shot of its file. The end of the shot is not
  // checked, so a line in a gap after a shot still counts for that shot.
  std::optional<std::string> operator()(const std::string& asset_id, double t) {
    st_.reset();
    st_.bind_all({asset_id, t});
    if (!st_.step()) return std::nullopt;
    return st_.row().text(size_t{0});
  }

 private:
  index::Statement st_;
};

// The shot ids of the lines' starts, each once, in the order of the first line over it.
std::vector<std::string> shots_of_lines(index::Connection& conn, const std::vector<SearchHit>& lines,
                                        const std::function<bool(const SearchHit&)>& keep = {}) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  Covering covering(conn);
  for (const auto& h : lines) {
    // An empty function tests as false, so without a filter all lines are kept.
    if (keep && !keep(h)) continue;
    auto sid = covering(h.asset_id, h.start_sec);
    if (sid && seen.insert(*sid).second) out.push_back(*sid);
  }
  return out;
}

bool has_shot(const std::vector<SearchHit>& hits, const std::optional<std::string>& sid) {
  // The test of sid comes first because two empty optionals compare equal: without it, a hit that
  // has no shot would match a missing id.
  return sid && std::any_of(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.shot_id == sid; });
}

// `first`, then the hits of `rest` whose shot `first` does not hold, cut to `want`.
std::vector<SearchHit> first_then(std::vector<SearchHit> first, const std::vector<SearchHit>& rest, int want) {
  // Holds only the shots of first, so repeats inside rest are not removed, and hits without a shot
  // are kept as well.
  std::unordered_set<std::string> taken;
  for (const auto& h : first)
    if (h.shot_id) taken.insert(*h.shot_id);
  for (const auto& h : rest)
    if (!h.shot_id || !taken.count(*h.shot_id)) first.push_back(h);
  // A negative want counts as zero.
  if (first.size() > size_t(std::max(want, 0))) first.erase(first.begin() + std::max(want, 0), first.end());
  return first;
}

// v must not be empty, since the even case reads v[n / 2 - 1]. {1, 2, 4, 9} gives 3. It is taken
// by value because sorting reorders it.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

std::vector<SearchHit> shot_hits(index::Connection& conn, const std::vector<std::string>& shot_ids) {
  if (shot_ids.empty()) return {};
  struct Row {
    std::string asset_id, path;
    double start = 0, end = 0;
  };
  // SQL gives no order for an IN list, so rows are gathered by id first and then read out in the
  // order of shot_ids.
  std::unordered_map<std::string, Row> rows;
  for (size_t at = 0; at < shot_ids.size(); at += CHUNK) {
    const size_t n = std::min(CHUNK, shot_ids.size() - at);
    std::vector<index::Value> params(shot_ids.begin() + at, shot_ids.begin() + at + n);
    for (const auto& r : conn.query(
             "SELECT s.id, s.asset_id, s.start_sec, s.end_sec, a.path FROM shots s "
             "JOIN media_assets a ON a.id = s.asset_id WHERE s.id IN (" + index::marks(n) + ")",
             params))
      rows[r.text(size_t{0})] = Row{r.text(1), r.text(4), r.real(2), r.real(3)};
  }
  std::vector<SearchHit> out;
  for (const auto& sid : shot_ids) {
    auto it = rows.find(sid);
    // Ids with no row are skipped. The score uses the place in the output, so the hits found get
    // 1/60, 1/61 and so on without gaps.
    if (it == rows.end()) continue;
    SearchHit h(it->second.asset_id, it->second.path, it->second.start, it->second.end, KIND_VISUAL, "",
                1.0 / (60.0 + double(out.size())));
    h.shot_id = sid;
    out.push_back(std::move(h));
  }
  return out;
}

// Tries the character search first, then the picture model. An answer from the character search
// ends the matter even when it is an empty list; only none goes on to pictures.
std::vector<SearchHit> looking_like(index::Connection& conn, const std::string& seen, const SearchModels& m,
                                    const std::optional<std::string>& library_id, int want) {
  if (util::strip(seen).empty()) return {};
  // Confident shots by prominence: the seen part of a said-and-seen search never takes the face
  // likeness route.
  if (m.characters.character_search)
    if (auto chars = m.characters.character_search(conn, seen, library_id, want, std::nullopt, /*likeness=*/false,
                                                   [&m](const std::string& part) { m.leave_out(part); }))
      return *chars;
  static const util::Regex word("[^\\W\\d_]{3,}");
  std::vector<std::string> words;
  for (const auto& mt : word.finditer(util::casefold(seen))) {
    const std::string w = mt.str();
    // Joining words are ignored, so "Rin and Mika" still counts as names alone when both are known
    // names, and gives no looks.
    if (w == "and" || w == "the" || w == "with") continue;
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
  }
  if (!words.empty()) {
    const auto names = name_words(conn, seen, m, library_id);
    // A name alone is not a look.
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return names.count(w) > 0; })) return {};
  }
  // Reached only when a picture search is really wanted, so a search of names alone does not
  // report the picture part as left out.
  if (!m.embedder) {
    m.leave_out(PART_PICTURES);
    return {};
  }
  span s("pictures");
  try {
    return visual_search(conn, *m.index, *m.embedder, seen, library_id);
  } catch (const IndexLoading&) {
    m.leave_out(loading_part(PART_PICTURES));
    return {};
  } catch (const models::ModelUnavailable& e) {
    log_unavailable("reelkit.search.hybrid", "visual search", e);
    m.leave_out(PART_PICTURES);
    return {};
  }
}

// Gives each text the cosine of its vector with the said part, plus 0.1 when it holds all the said
// words: 0.62 becomes 0.72. Returns none when nothing can be compared or the model fails, and the
// caller then falls back on the order of the lines.
std::optional<std::vector<float>> line_likeness(const std::string& said, const std::vector<std::string>& texts,
                                                QueryEmbedder* text_embedder) {
  if (util::strip(said).empty() || texts.empty()) return std::nullopt;
  std::vector<float> q;
  std::vector<std::vector<float>> rows;
  try {
    auto* lines = dynamic_cast<LineEmbedder*>(text_embedder);
    // The cast above gives null for a null pointer, so testing afterwards is sound. The throws
    // lead all failures to the one handler that logs them.
    if (!text_embedder) throw std::runtime_error("no text model");
    if (!lines) throw std::runtime_error("the text model does not embed lines");
    q = text_embedder->embed_query(said);
    rows = lines->embed_lines(texts);
    // Results are matched to texts by position, so a different count would pair lines with the
    // wrong vectors.
    if (rows.size() != texts.size()) throw std::runtime_error("the text model answered a different number of lines");
  } catch (const std::exception& e) {
    log_unavailable("reelkit.search.hybrid", "line likeness", e);
    return std::nullopt;
  }
  double qn = 0;
  for (float x : q) qn += double(x) * x;
  qn = std::sqrt(qn);
  // A zero query vector then gives a cosine of 0 instead of a division by zero; the 1e-6 below
  // does the same for the lines.
  if (qn == 0) qn = 1.0;
  static const util::Regex token("\\w+");
  std::set<std::string> want;
  for (const auto& mt : token.finditer(util::lower(said))) want.insert(mt.str());
  std::vector<float> out;
  out.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto& r = rows[i];
    double rn = 0, dot = 0;
    for (size_t k = 0; k < r.size(); ++k) {
      rn += double(r[k]) * r[k];
      if (k < q.size()) dot += double(r[k]) * q[k];
    }
    rn = std::max(std::sqrt(rn), 1e-6);
    std::string text = util::lower(texts[i]);
    // Brackets are removed before the words are taken, so one inside a word does not split it in
    // two.
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '[' || c == ']'; }), text.end());
    std::set<std::string> have;
    for (const auto& mt : token.finditer(text)) have.insert(mt.str());
    // std::includes needs sorted ranges, which std::set provides. If said has no word characters,
    // want is empty and all lines get the same bonus, which leaves their order alone.
    const bool whole = std::includes(have.begin(), have.end(), want.begin(), want.end());
    out.push_back(float(dot / qn / rn + (whole ? 0.1 : 0.0)));
  }
  return out;
}

// Rewrites values as distances behind the best, measured in standard deviations, so unlike kinds
// of evidence can be added. With {0.9, 0.8, 0.7} and a floor of 0.03 the spread is about 0.082 and
// the result about 0, -1.22 and -2.45.
std::vector<float> behind(const std::vector<float>& x, double floor) {
  if (x.empty()) return {};
  double mean = 0;
  for (float v : x) mean += v;
  mean /= double(x.size());
  double var = 0;
  for (float v : x) var += (v - mean) * (v - mean);
  // The floor stops tiny differences from being blown up, and prevents a division by zero when all
  // values are equal.
  const double spread = std::max(floor, std::sqrt(var / double(x.size())));
  const float best = *std::max_element(x.begin(), x.end());
  std::vector<float> out;
  out.reserve(x.size());
  // Cut at -4, so one kind of evidence can cost a shot no more than four spreads.
  for (float v : x) out.push_back(float(std::clamp((double(v) - best) / spread, -4.0, 0.0)));
  return out;
}

// The set merges files that turn up in more than one chunk.
std::set<std::string> assets_of(index::Connection& conn, const std::vector<std::string>& shot_ids) {
  std::set<std::string> out;
  for (size_t at = 0; at < shot_ids.size(); at += CHUNK) {
    const size_t n = std::min(CHUNK, shot_ids.size() - at);
    std::vector<index::Value> params(shot_ids.begin() + at, shot_ids.begin() + at + n);
    for (const auto& r : conn.query("SELECT DISTINCT asset_id FROM shots WHERE id IN (" + index::marks(n) + ")", params))
      out.insert(r.text(size_t{0}));
  }
  return out;
}

// Maps a shot to those directly before and after it in its file. The shot itself is not in the
// list, a shot at either end of a file has fewer neighbours, and an unknown id gets no entry.
std::map<std::string, std::vector<std::string>> neighbours(index::Connection& conn,
                                                           const std::vector<std::string>& shot_ids) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& sid : shot_ids) {
    auto row = conn.query_one("SELECT asset_id, idx FROM shots WHERE id = ?", {sid});
    if (!row) continue;
    const int64_t idx = row->integer(1);
    std::vector<std::string> near;
    for (const auto& r : conn.query("SELECT id FROM shots WHERE asset_id = ? AND idx IN (?, ?)",
                                    {row->text(size_t{0}), idx - 1, idx + 1}))
      near.push_back(r.text(size_t{0}));
    out[sid] = std::move(near);
  }
  return out;
}

// Adds line, person and look evidence for the shots the lines start in, each as a distance behind
// its best, so a shot weak in one must make up for it in the others. An empty answer tells
// shots_saying to use the older ranking.
std::vector<SearchHit> said_and_seen(index::Connection& conn, const std::vector<SearchHit>& lines,
                                     const std::vector<std::string>& named, const std::vector<std::string>& names,
                                     const std::string& look, const SearchModels& m,
                                     const std::optional<std::string>& library_id, const std::vector<SearchHit>& voiced,
                                     const std::string& said_part) {
  // Candidates: the shots the lines start in; the first (best) line over a shot speaks for it.
  std::vector<std::string> shots;
  std::unordered_map<std::string, std::string> said;
  Covering covering(conn);
  for (const auto& h : lines) {
    auto sid = covering(h.asset_id, h.start_sec);
    // emplace keeps the first snippet for a shot, so lines must arrive best first; shots gets the
    // same order and holds no id twice.
    if (sid && said.emplace(*sid, h.snippet).second) shots.push_back(*sid);
  }
  if (shots.empty()) return {};
  const size_t n = shots.size();

  std::vector<std::string> texts;
  for (const auto& s : shots) texts.push_back(said[s]);
  std::vector<float> line;
  if (auto likeness = line_likeness(said_part, texts, m.text_embedder)) {
    line = std::move(*likeness);
  } else {
    // Without likeness the order of the lines stands in, 0.03 apart. For two shots the floor of
    // 0.03 applies and the second ends at -1.
    for (size_t i = 0; i < n; ++i) line.push_back(float(-0.03 * double(i)));
  }
  std::vector<float> score = behind(line, 0.03);

  std::vector<std::string> cast_only;
  // Stays the whole look unless the cast lookup takes names out of it.
  std::string look_rest = look;
  if (m.characters.cast_in_query) {
    auto [cast, rest] =
        m.characters.cast_in_query(conn, look, library_id, std::set<std::string>(names.begin(), names.end()));
    cast_only = std::move(cast);
    look_rest = std::move(rest);
  }
  std::optional<std::pair<std::vector<std::string>, std::vector<double>>> found;
  // With no person to look for, or no answer about one, this kind of evidence is left out and the
  // line score stands.
  if ((!named.empty() || !cast_only.empty()) && m.characters.person_likeness)
    found = m.characters.person_likeness(conn, named, cast_only);

  if (found) {
    span s("person");
    std::unordered_map<std::string, double> at;
    for (size_t i = 0; i < found->first.size() && i < found->second.size(); ++i)
      at[found->first[i]] = found->second[i];
    // Shots where the line is known to be spoken by the person named.
    std::unordered_set<std::string> own_voice;
    for (const auto& h : voiced)
      if (h.shot_id) own_voice.insert(*h.shot_id);
    const auto near = neighbours(conn, shots);
    std::vector<float> vals(n);
    std::vector<double> known;
    std::vector<bool> unknown(n, false);
    for (size_t i = 0; i < n; ++i) {
      std::vector<std::string> look_at{shots[i]};
      if (auto it = near.find(shots[i]); it != near.end()) look_at.insert(look_at.end(), it->second.begin(), it->second.end());
      std::optional<double> best;
      for (const auto& x : look_at) {
        auto it = at.find(x);
        // Takes the best value among the shot and its neighbours, so a line over a cutaway still
        // counts for a person shown next to it. Values of -1.0 or less mean no value: -1.0 with
        // neighbours at 0.4 and 0.55 gives 0.55.
        if (it != at.end() && it->second > -1.0 && (!best || it->second > *best)) best = it->second;
      }
      if (best) {
        vals[i] = float(*best);
        known.push_back(double(vals[i]));
      } else {
        unknown[i] = true;
      }
    }
    // Shots without a value get the median of the known ones, neither helped nor punished; with
    // none known they all get 0.
    const float fill = known.empty() ? 0.0f : float(median(known));
    std::vector<std::string> with_value;
    for (const auto& [sid, v] : at)
      if (v > -1.0) with_value.push_back(sid);
    // The files in which the person has a value in at least one shot; a candidate from another
    // file is very likely not about them.
    const auto theirs = assets_of(conn, with_value);
    std::vector<bool> elsewhere(n);
    for (size_t i = 0; i < n; ++i) {
      const auto files = assets_of(conn, {shots[i]});
      elsewhere[i] = std::none_of(files.begin(), files.end(), [&](const std::string& f) { return theirs.count(f) > 0; });
    }
    for (size_t i = 0; i < n; ++i)
      if (unknown[i]) vals[i] = fill;
    // Taken after the gaps are filled and before shots from other files are lowered, so those land
    // one full point below the weakest of the rest.
    const float low = *std::min_element(vals.begin(), vals.end()) - 1.0f;
    for (size_t i = 0; i < n; ++i)
      if (elsewhere[i]) vals[i] = low;
    // Voice comes last on purpose of order: a shot with the person's own voice is raised to the
    // top value even if the step above had lowered it.
    const float high = *std::max_element(vals.begin(), vals.end());
    for (size_t i = 0; i < n; ++i)
      if (own_voice.count(shots[i])) vals[i] = high;
    const auto counts = behind(vals, 0.03);
    for (size_t i = 0; i < n; ++i) score[i] += counts[i];
  }

  static const std::set<std::string> stop = {"their", "the", "his", "her", "and", "while", "with"};
  static const util::Regex word("\\w+");
  // Only words longer than two characters and outside the stop list make the look worth checking;
  // "and his" alone leaves it out.
  bool has_words = false;
  for (const auto& mt : word.finditer(util::lower(look_rest))) {
    const std::string w = mt.str();
    if (util::char_count(w) > 2 && !stop.count(w)) has_words = true;
  }
  static const util::Regex lead("^\\s*(?:and|with|,)\\s+", util::Regex::Options{.ignore_case = true});
  // Drops one joining word left at the front once names are gone, so "and crying" is searched as
  // "crying".
  look_rest = lead.sub(look_rest, "", 1);

  if (has_words) {
    // The look cannot be checked without the picture model: the older ranking answers.
    if (!m.embedder || !m.index) {
      m.leave_out(PART_PICTURES);
      return {};
    }
    span s("pictures");
    // A shot without a row in the picture index keeps -1, the lowest a cosine can be.
    std::vector<float> vis(n, -1.0f);
    try {
      const auto set = m.index->set_for(conn, *m.embedder);
      if (!set->rows.empty()) {
        const auto qv = query_vector(*m.embedder, look_rest);
        const auto adjusted = set->shot_scores(*qv).adjusted;
        std::unordered_map<std::string, size_t> where;
        // Leads from a shot id back to its position, so one pass over the index rows fills the
        // scores of the candidates.
        for (size_t i = 0; i < n; ++i) where.emplace(shots[i], i);
        for (size_t r = 0; r < set->rows.size(); ++r)
          if (auto it = where.find(set->rows[r].id); it != where.end()) vis[it->second] = adjusted[r];
      }
    } catch (const IndexLoading&) {
      // Looks judged later, once the index holds this model's pictures: the older ranking
      // answers meanwhile, as without the model.
      m.leave_out(loading_part(PART_PICTURES));
      return {};
    } catch (const models::ModelUnavailable& e) {
      // Only the model: an index that cannot be read fails the search like any other part of it.
      log_unavailable("reelkit.search.hybrid", "visual search", e);
      m.leave_out(PART_PICTURES);
      return {};
    }
    std::unordered_map<std::string, std::optional<std::string>> tags;
    for (size_t at = 0; at < n; at += CHUNK) {
      const size_t k = std::min(CHUNK, n - at);
      std::vector<index::Value> params(shots.begin() + at, shots.begin() + at + k);
      for (const auto& r : conn.query("SELECT id, tags FROM shots WHERE id IN (" + index::marks(k) + ")", params))
        tags[r.text(size_t{0})] = r.is_null(1) ? std::nullopt : std::optional<std::string>(r.text(1));
    }
    const auto wanted = _query_words(look_rest);
    for (size_t i = 0; i < n; ++i) {
      auto it = tags.find(shots[i]);
      // Tag coverage is added at a weight of 0.02 before the spread is taken, so it mainly
      // separates shots whose picture scores are close.
      vis[i] += 0.02f * float(_coverage(it != tags.end() ? it->second : std::nullopt, wanted));
    }
    const auto counts = behind(vis, 0.01);
    // Look counts half: it can take away 2 at most, where line and person can each take 4.
    for (size_t i = 0; i < n; ++i) score[i] += 0.5f * counts[i];
  }

  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // Highest score first; equal scores keep the order of the lines, as the sort is stable.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return -score[a] < -score[b]; });
  std::vector<std::string> ids;
  for (size_t i : order) ids.push_back(shots[i]);
  auto hits = shot_hits(conn, ids);
  for (size_t k = 0; k < hits.size(); ++k) {
    // Looked up by shot id, not by k, because shot_hits skips ids it cannot find. The pointer is
    // set, as shot_hits fills shot_id on each hit it makes.
    if (auto it = said.find(*hits[k].shot_id); it != said.end()) hits[k].snippet = it->second;
    if (k < 2) hits[k].match = "voice";
  }
  return hits;
}

// Gathers lines and looks side by side, then the shots where a named person speaks. The
// said-and-seen ranking leads if it has an answer, with the older fusion filling up behind it;
// otherwise the older fusion is combined with the voiced shots.
std::vector<SearchHit> shots_saying(index::Connection& conn, const QueryParts& parts, const SearchModels& m,
                                    const std::optional<std::string>& library_id, int want) {
  const std::string said = parts.said.value_or("");
  // Declared outside the block, since the closure writes looks; it may be read only after the
  // wait.
  std::vector<SearchHit> lines, looks;
  {
    std::optional<Alongside> looking;
    if (!util::strip(parts.seen).empty())
      looking.emplace(conn, m, [&](index::Connection& c, const SearchModels& mm) {
        looks = looking_like(c, parts.seen, mm, library_id, want);
      });
    lines = said_lines(conn, said, m, library_id, want);
    if (looking) looking->wait();
  }
  const auto spoken = shots_of_lines(conn, lines);
  const std::unordered_set<std::string> spoken_set(spoken.begin(), spoken.end());
  // Keeps the order of looks, so the better looking of the spoken-over shots come first.
  std::vector<SearchHit> both;
  for (const auto& h : looks)
    if (h.shot_id && spoken_set.count(*h.shot_id)) both.push_back(h);

  const auto split = people::find_characters_in_query(conn, parts.seen, library_id);
  // Refers into split, which therefore has to live as long as look is used.
  const std::string& look = split.remaining;
  std::vector<std::string> named, names;
  for (const auto& c : split.found) {
    named.push_back(c.id);
    names.push_back(c.name);
  }

  std::vector<SearchHit> voiced;
  if (!named.empty() && m.characters.lines_by) {
    const auto theirs = m.characters.lines_by(conn, named);
    voiced = shot_hits(conn, shots_of_lines(conn, lines, [&](const SearchHit& h) {
                         // lines_by is keyed by file and start second at two decimals, so the
                         // start must be rounded the same way: 12.3456 is looked up as 12.35, and
                         // unrounded it would not be found.
                         return theirs.count({h.asset_id, util::round_half_even(h.start_sec, 2)}) > 0;
                       }));
  }

  const std::vector<double> blend(MIXED_BLEND.begin(), MIXED_BLEND.end());
  // The weights in blend belong to the lists by position: both, looks, then spoken.
  auto older = [&] { return fuse({both, looks, shot_hits(conn, spoken)}, FuseOptions{60.0, want, blend}); };

  if (search_v2() && !lines.empty()) {
    auto first = said_and_seen(conn, lines, named, names, look, m, library_id, voiced, said);
    if (!first.empty()) return first_then(std::move(first), older(), want);
  }
  const auto rest = older();
  // Some look is asked for beyond the names, so the voice alone does not decide: voiced shots that
  // also look right weigh 2.0, the older ranking 1.0 and voiced shots by themselves 0.5.
  if (!util::strip(look).empty()) {
    std::vector<SearchHit> voiced_looks;
    for (const auto& h : voiced)
      if (has_shot(looks, h.shot_id)) voiced_looks.push_back(h);
    return fuse({voiced_looks, rest, voiced}, FuseOptions{60.0, want, std::vector<double>{2.0, 1.0, 0.5}});
  }
  // Only names were given, so shots with the person's own voice lead outright and the older
  // ranking follows without repeating them.
  for (auto& h : voiced) h.match = "voice";
  return first_then(std::move(voiced), rest, want);
}

}  // namespace reelkit::search::detail
