/*
 * Cuts minus-words out of a query and filters hits by them. split_negatives finds each one by
 * pattern, tries to widen an unquoted one to a name from known_names, and returns the remaining
 * text with the terms. exclude turns those terms into patterns and runs them over the text that
 * hit_text builds for each hit. Terms and text both go through util::casefold, so they must keep
 * using the same folding to match.
 */
#include "reelkit/search/negatives.h"

#include <algorithm>
#include <optional>
#include <set>

#include "reelkit/models/tagger.h"
#include "reelkit/util/text.h"
#include "reelkit/util/regex_literal.h"

namespace reelkit::search {
namespace {

using util::Regex;

// The "-" must open the query or follow whitespace, so "sci-fi" stays whole. Group 1 is a quoted
// phrase; group 2 is a bare word, which can't start with a digit, so "-5" stays in the search
// text.
const Regex& neg_pattern() {
  static const Regex re(R"((?:^|(?<=\s))-(?:[\"“]([^\"”]+)[\"”]|([^\W\d][\w'’]*)))");
  return re;
}

const Regex& spaces() {
  static const Regex re("\\s+");
  return re;
}

bool is_alnum(char32_t c) {
  static const Regex re("^[^\\W_]$");
  std::string s;
  util::append_utf8(s, c);
  return re.match(s).has_value();
}

}  // namespace

namespace detail {

std::vector<std::string> known_names(index::Connection& conn) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  const auto take = [&](const std::vector<index::Row>& rows) {
    for (const auto& r : rows) {
      if (r.is_null(0)) continue;
      const std::string n = util::strip(r.text(0));
      if (n.empty() || n.find(' ') == std::string::npos) continue;
      if (seen.insert(n).second) names.push_back(n);
    }
  };
  take(conn.query(
      "SELECT DISTINCT COALESCE(show_label, show) FROM media_assets WHERE COALESCE(show_label, show) IS NOT NULL"));
  take(conn.query("SELECT DISTINCT name FROM characters WHERE merged_into IS NULL AND hidden = 0"));
  // split_negatives takes the first name that fits, so a longer name must come before a shorter
  // one that begins it.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return util::char_count(a) > util::char_count(b);
  });
  return names;
}

std::string hit_text(index::Connection& conn, const SearchHit& h, std::map<std::string, std::string>& shots) {
  // Only the file name is searched; a folder's name would otherwise drop everything inside it.
  const size_t cut = h.path.find_last_of("/\\");
  std::string text =
      h.snippet + " " + (cut == std::string::npos ? h.path : h.path.substr(cut + 1)) + " " + h.show.value_or("") + " ";
  for (size_t i = 0; i < h.characters.size(); ++i) text += (i ? " " : "") + h.characters[i];
  if (h.shot_id && !h.shot_id->empty()) {
    auto it = shots.find(*h.shot_id);
    if (it == shots.end()) {
      std::string shot_text;
      if (const auto row = conn.query_one("SELECT caption, tags FROM shots WHERE id = ?", {*h.shot_id})) {
        shot_text = row->text(0) + " ";
        const auto tags = models::tagger::clean_tags(row->opt_text(1));
        for (size_t i = 0; i < tags.size(); ++i) shot_text += (i ? " " : "") + tags[i];
      }
      // A shot without a row is cached as empty text, so it is not queried again for the next hit.
      it = shots.emplace(*h.shot_id, shot_text).first;
    }
    text += " " + it->second;
  }
  text = util::casefold(text);
  // "_" is a word character to the regex, so in "old_tom.mkv" the term "tom" would not be at a
  // word start without this.
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

}  // namespace detail

std::pair<std::string, std::vector<std::string>> split_negatives(index::Connection& conn, const std::string& q) {
  if (q.find('-') == std::string::npos) return {q, {}};
  std::optional<std::vector<std::string>> names;
  std::string kept;
  std::vector<std::string> terms;
  size_t pos = 0;
  for (const auto& m : neg_pattern().finditer(q)) {
    if (m.start < pos) continue;
    kept += q.substr(pos, m.start - pos);
    std::string term = m.groups[1] && !m.groups[1]->empty() ? *m.groups[1] : m.str(2);
    size_t end = m.end;
    if (m.groups.size() > 2 && m.groups[2]) {
      // Read at the first bare minus-word and reused for later ones, so quoted phrases cost no
      // query.
      if (!names) names = detail::known_names(conn);
      const size_t after = m.start + 1;  // the "-" is one byte
      const std::string rest = q.substr(after);
      const std::string rest_cf = util::casefold(rest);
      const std::u32string rest32 = util::to_u32(rest);
      for (const auto& name : *names) {
        const std::string name_cf = util::casefold(name);
        if (rest_cf.compare(0, name_cf.size(), name_cf) != 0) continue;
        const size_t n = util::char_count(name);
        // The name must end where a word ends. With "Old Tom" known, "-old tom fight" has a space
        // at position 7 and takes the whole name; "-old tommy" has "m" there, so the term stays
        // "old" and "tommy" remains in the search.
        if (rest32.size() != n && (rest32.size() < n || is_alnum(rest32[n]))) continue;
        term = name;
        // Folding can change byte lengths, so the end is counted in code points on the unfolded
        // text.
        end = after + util::code_point_offset(rest, n);
        break;
      }
    }
    term = util::casefold(util::strip(term));
    if (!term.empty()) terms.push_back(term);
    pos = end;
  }
  kept += q.substr(std::min(pos, q.size()));
  return {util::strip(spaces().sub(kept, " ")), terms};
}

std::vector<SearchHit> exclude(index::Connection& conn, std::vector<SearchHit> hits,
                               const std::vector<std::string>& terms) {
  if (terms.empty()) return hits;
  std::vector<Regex> patterns;
  patterns.reserve(terms.size());
  // The term is matched literally. The lookbehind guards only its start, so "cat" hits "cats" but
  // not "bobcat".
  for (const auto& t : terms) patterns.emplace_back("(?<!\\w)" + util::regex_literal(t));
  std::map<std::string, std::string> shots;
  std::vector<SearchHit> kept;
  for (auto& h : hits) {
    const std::string text = detail::hit_text(conn, h, shots);
    const bool mentioned =
        std::any_of(patterns.begin(), patterns.end(), [&](const Regex& re) { return re.search(text).has_value(); });
    if (!mentioned) kept.push_back(std::move(h));
  }
  return kept;
}

}  // namespace reelkit::search
