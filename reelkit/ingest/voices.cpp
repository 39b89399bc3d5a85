/*
 * Sorts a file's voice vectors into groups, ties stored groups to characters, and answers look-ups
 * on those ties. group works on vectors in memory; link_voices reads the voiced lines and the
 * faces and writes the ties into the voices table. lines_by and voice_owners read those ties, so
 * they reflect the last link_voices run. Both compare characters by lower-cased name and return
 * keys made by line_start_key.
 */
#include "reelkit/ingest/voices.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "reelkit/util/text.h"

namespace reelkit::ingest::voices {

namespace {

constexpr size_t CHUNK = 500;

// Distinct lower-cased names (SQLite's lower: ASCII letters only) of the given character ids.
std::set<std::string> names_of(index::Connection& conn, const std::vector<std::string>& ids) {
  // DISTINCT works within one chunk; the set also removes names repeated across chunks.
  std::set<std::string> names;
  for (size_t start = 0; start < ids.size(); start += CHUNK) {
    size_t n = std::min(CHUNK, ids.size() - start);
    std::vector<index::Value> params(ids.begin() + start, ids.begin() + start + n);
    for (const auto& row :
         conn.query("SELECT DISTINCT lower(name) FROM characters WHERE id IN (" + index::marks(n) + ")", params))
      names.insert(row.text(size_t(0)));
  }
  return names;
}

// Average of the members scaled back to unit length, so that dot with a unit row is again a
// cosine. Needs at least one member, and members as wide as the first.
std::vector<float> unit_mean(const std::vector<const std::vector<float>*>& members) {
  std::vector<double> sum(members.front()->size(), 0.0);
  for (const auto* m : members)
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += (*m)[i];
  double len = 0;
  for (auto& v : sum) {
    v /= double(members.size());
    len += v * v;
  }
  double norm = std::max(std::sqrt(len), 1e-9);
  std::vector<float> out(sum.size());
  for (size_t i = 0; i < sum.size(); ++i) out[i] = float(sum[i] / norm);
  return out;
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += double(a[i]) * double(b[i]);
  return s;
}

}  // namespace

// Keys hold a double that is compared exactly, so a start must pass through here before it is
// looked up: 12.346 becomes 12.35.
double line_start_key(double start_sec) { return util::round_half_even(start_sec, 2); }

// The result depends on row order, because centres move as rows join and no row is reassigned.
// With join 0.45, (1, 0) opens group 0 and (0.6, 0.8) joins it at 0.6, moving the centre to about
// (0.894, 0.447). Then (0, 1) scores 0.447 and opens group 1, although it is close to the second
// row.
Groups group(const std::vector<std::vector<float>>& vecs, double join) {
  Groups out;
  std::vector<std::vector<const std::vector<float>*>> members;
  for (const auto& v : vecs) {
    int best = -1;
    double best_sim = 0;
    for (size_t g = 0; g < out.centres.size(); ++g) {
      double sim = dot(v, out.centres[g]);
      // The first group is taken whatever its similarity, even a negative one; after that a strict
      // comparison lets the earlier of equal groups win.
      if (best < 0 || sim > best_sim) {
        best = int(g);
        best_sim = sim;
      }
    }
    if (best >= 0 && best_sim >= join) {
      members[size_t(best)].push_back(&v);
      out.centres[size_t(best)] = unit_mean(members[size_t(best)]);
      out.labels.push_back(best);
    } else {
      members.push_back({&v});
      // The row itself becomes the centre without scaling, which is why the input rows must be of
      // unit length.
      out.centres.push_back(v);
      out.labels.push_back(int(out.centres.size()) - 1);
    }
  }
  return out;
}

// Scores each character by how often they are on screen during a voice's lines, weighed against
// how often they are on screen during all voiced lines of the file. Voices are judged
// independently, so one character may be tied to several.
int link_voices(index::Connection& conn, const std::string& asset_id) {
  struct Line {
    std::string voice;
    double start, end;
  };
  std::vector<Line> lines;
  for (const auto& r : conn.query("SELECT voice, start_sec, end_sec FROM utterances WHERE asset_id = ? AND voice IS "
                                  "NOT NULL ORDER BY start_sec, id",
                                  {asset_id}))
    lines.push_back({r.text("voice"), r.real("start_sec"), r.real("end_sec")});
  if (lines.empty()) return 0;

  // Every face of a named, visible, unmerged character in the file, with its shot's bounds.
  struct Seen {
    std::string character;
    double start, end;
  };
  std::vector<Seen> seen;
  for (const auto& r : conn.query("SELECT c.id AS cid, s.start_sec AS s0, s.end_sec AS s1 FROM faces f "
                                  "JOIN shots s ON s.id = f.shot_id JOIN characters c ON c.id = f.character_id "
                                  "WHERE f.asset_id = ? AND c.merged_into IS NULL AND c.hidden = 0 "
                                  "AND (c.source IN ('tag', 'cast') OR c.renamed = 1)",
                                  {asset_id}))
    seen.push_back({r.text("cid"), r.real("s0"), r.real("s1")});

  // On-screen set of each line (characters by id: a stable order for equal scores).
  std::vector<std::set<std::string>> on_screen(lines.size());
  std::map<std::string, int> share;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Strict overlap: a shot of 10 to 12 s does not count for a line starting at 12 s. The set
    // counts a character once per line, however many faces or shots match.
    for (const auto& s : seen)
      if (s.start < lines[i].end && s.end > lines[i].start) on_screen[i].insert(s.character);
    for (const auto& c : on_screen[i]) ++share[c];
  }
  const double total = double(lines.size());

  std::vector<std::string> order;
  std::map<std::string, std::vector<size_t>> by_voice;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto [it, fresh] = by_voice.try_emplace(lines[i].voice);
    if (fresh) order.push_back(lines[i].voice);
    it->second.push_back(i);
  }

  int ties = 0;
  for (const auto& voice : order) {
    const auto& members = by_voice[voice];
    std::optional<std::string> best;
    double best_score = 0.0;
    if (int(members.size()) >= LINK_MIN_LINES) {
      std::vector<std::string> met;
      std::map<std::string, int> k;
      // Collects characters in the order first met, which decides between equal scores below.
      for (size_t i : members)
        for (const auto& c : on_screen[i])
          if (k[c]++ == 0) met.push_back(c);
      const double n = double(members.size());
      for (const auto& c : met) {
        double frac = double(k[c]) / n;
        // If a character is on screen in 6 of a voice's 10 lines and in 12 of the file's 40, frac
        // is 0.6, lift 0.6 / 0.3 = 2 and the score 1.2. Someone on screen in all lines has lift 1
        // and is not tied. share[c] is at least 1 here, as these lines were counted in it.
        double lift = frac / (double(share[c]) / total);
        double score = frac * lift;
        if (frac >= LINK_SHARE && lift >= LINK_LIFT && score > best_score) {
          best = c;
          best_score = score;
        }
      }
    }
    if (best) {
      // The stored confidence is the score, not a probability, and can exceed 1.
      conn.execute("UPDATE voices SET character_id = ?, confidence = ? WHERE id = ?",
                   {*best, util::round_half_even(best_score, 3), voice});
      ++ties;
    } else {
      // Clears a tie from an earlier run, also for voices with too few lines to be judged.
      conn.execute("UPDATE voices SET character_id = NULL, confidence = NULL WHERE id = ?", {voice});
    }
  }
  return ties;
}

// The ids serve only to find names, so lines tied to another character record of the same name are
// returned too, from any file.
std::set<LineKey> lines_by(index::Connection& conn, const std::vector<std::string>& character_ids) {
  std::set<LineKey> out;
  if (character_ids.empty()) return out;
  auto names = names_of(conn, character_ids);
  std::vector<std::string> list(names.begin(), names.end());
  for (size_t start = 0; start < list.size(); start += CHUNK) {
    size_t n = std::min(CHUNK, list.size() - start);
    std::vector<index::Value> params(list.begin() + start, list.begin() + start + n);
    for (const auto& r : conn.query("SELECT u.asset_id, u.start_sec FROM utterances u "
                                    "JOIN voices v ON v.id = u.voice JOIN characters c ON c.id = v.character_id "
                                    "WHERE c.merged_into IS NULL AND lower(c.name) IN (" +
                                        index::marks(n) + ")",
                                    params))
      out.insert({r.text(size_t(0)), line_start_key(r.real(size_t(1)))});
  }
  return out;
}

std::set<LineKey> voice_owners(index::Connection& conn, const std::vector<HitRef>& hits,
                               const std::vector<std::string>& exclude) {
  std::set<LineKey> out;
  auto excluded = exclude.empty() ? std::set<std::string>{} : names_of(conn, exclude);
  for (const auto& hit : hits) {
    // The closest tied line within 0.05 s decides.
    auto row = conn.query_one(
        "SELECT lower(c.name) FROM utterances u JOIN voices v ON v.id = u.voice "
        "JOIN characters c ON c.id = v.character_id "
        "WHERE u.asset_id = ? AND abs(u.start_sec - ?) < 0.05 ORDER BY abs(u.start_sec - ?) LIMIT 1",
        {hit.asset_id, hit.start_sec, hit.start_sec});
    // The inner joins drop lines without a tied voice, so a hit near none of the tied lines is
    // left out rather than counted as somebody else's.
    if (!row) continue;
    if (excluded.count(row->text(size_t(0)))) continue;
    // The key is made from the hit's own start, not the line's: a hit at 12.34 decided by a line
    // at 12.37 is returned as 12.34, so the caller can find its hit again.
    out.insert({hit.asset_id, line_start_key(hit.start_sec)});
  }
  return out;
}

}  // namespace reelkit::ingest::voices
