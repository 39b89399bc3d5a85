// Cast members a query names before any character row covers them (someone seen only in a few
// short clips, whom face grouping never named). Only members with a portrait fingerprint are
// taken, since likeness search compares faces with that portrait. Whole names come before
// single words; a single word is taken only when it looks like a name, and never when it is a
// word of a picked show's title ("Harbor" of "Harbor Tales" names the show, not a person).
#include <algorithm>

#include "reelkit/people/casts.h"
#include "reelkit/people/characters.h"
#include "reelkit/search/characters.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/text.h"

namespace reelkit::search {

namespace {

using Words = std::vector<std::string>;

const util::Regex& title_word_re() {
  static const util::Regex re("[\\w']+");
  return re;
}

Words title_words(const std::optional<std::string>& text) {
  Words out;
  if (!text) return out;
  for (const auto& m : title_word_re().finditer(*text)) out.push_back(util::casefold(m.str()));
  return out;
}

// Python str.split(): runs of white space, none at either end.
Words split_words(const std::string& s) {
  static const util::Regex space(util::py_pattern("\\s+"));
  Words out;
  for (auto& w : space.split(util::strip(s)))
    if (!w.empty()) out.push_back(std::move(w));
  return out;
}

bool occurs_in(const Words& span, const Words& title) {
  if (span.empty() || span.size() > title.size()) return span.empty();
  for (size_t i = 0; i + span.size() <= title.size(); ++i)
    if (std::equal(span.begin(), span.end(), title.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

std::vector<Words> all_titles(index::Connection& conn) {
  std::vector<Words> out;
  for (const auto& r : conn.query("SELECT title, other_titles FROM cast_shows")) {
    out.push_back(title_words(r.opt_text("title")));
    for (const auto& t : json_list(r.opt_text("other_titles"))) out.push_back(title_words(t));
  }
  return out;
}

int role_rank(const std::optional<std::string>& role) {
  if (role == "MAIN") return 0;
  if (role == "SUPPORTING") return 1;
  return 2;
}

bool starts_upper(const std::string& typed) {
  if (typed.empty()) return false;
  size_t i = 0;
  std::string first;
  util::append_utf8(first, util::next_code_point(typed, i));
  // A cased letter in its upper form (Python's isupper on one character).
  return util::lower(first) != first && util::upper(first) == first;
}

}  // namespace

std::vector<std::string> json_list(const std::optional<std::string>& text) {
  const std::string t = text && !text->empty() ? *text : "[]";
  const auto parsed = util::json::parse(t, nullptr, false);
  std::vector<std::string> out;
  if (parsed.is_discarded() || !parsed.is_array()) return out;
  for (const auto& item : parsed)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

bool _is_title(index::Connection& conn, const std::vector<std::string>& words) {
  for (const auto& r : conn.query("SELECT title, other_titles FROM cast_shows")) {
    if (occurs_in(words, title_words(r.opt_text("title")))) return true;
    for (const auto& t : json_list(r.opt_text("other_titles")))
      if (occurs_in(words, title_words(t))) return true;
  }
  return false;
}

bool _looks_like_a_name(index::Connection& conn, const std::string& word, const std::string& typed) {
  if (starts_upper(typed)) return true;
  const auto [capitalised, lowercase] = people::capitalised_uses(conn, word);
  if (capitalised >= 3 && capitalised >= 0.8 * (capitalised + lowercase)) return true;
  if (lowercase > 0) return false;
  std::string bare;
  for (char c : word)
    if (c != '"') bare += c;
  try {
    return !conn.query_one("SELECT 1 FROM shot_tags_fts WHERE shot_tags_fts MATCH ? LIMIT 1", {"\"" + bare + "\""});
  } catch (const index::SqliteError&) {
    return false;  // a word the full-text syntax refuses is no tag we can tell apart: not a name
  }
}

std::pair<std::vector<CastMember>, std::string> _cast_in_query(index::Connection& conn, const std::string& rest,
                                                               const std::optional<std::string>& library_id,
                                                               const std::set<std::string>& known) {
  static const util::Regex not_word("[^\\w']");
  static const util::Regex bracketed("\\([^)]*\\)");
  const Words typed = split_words(rest);
  Words cleaned;
  for (const auto& w : typed) cleaned.push_back(util::casefold(not_word.sub(w, "")));

  const std::vector<Words> titles = all_titles(conn);
  const auto in_title = [&](const Words& span) {
    return std::any_of(titles.begin(), titles.end(), [&](const Words& t) { return occurs_in(span, t); });
  };

  std::vector<CastMember> candidates;
  for (auto& m : people::library_cast(conn, library_id)) {
    const auto portrait = m.opt_blob("portrait_vec");
    if (!portrait || portrait->empty() || known.count(m.text("name"))) continue;
    candidates.push_back(std::move(m));
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const CastMember& a, const CastMember& b) {
    const auto ka = std::make_pair(role_rank(a.opt_text("role")), a.text("name").find('(') != std::string::npos);
    const auto kb = std::make_pair(role_rank(b.opt_text("role")), b.text("name").find('(') != std::string::npos);
    return ka < kb;
  });

  std::vector<bool> used(typed.size(), false);
  std::vector<CastMember> found;
  std::set<std::string> found_ids;
  for (const bool whole : {true, false}) {
    for (const auto& member : candidates) {
      if (found_ids.count(member.text("id"))) continue;
      std::vector<std::string> names{member.text("name")};
      for (auto& n : json_list(member.opt_text("other_names"))) names.push_back(std::move(n));
      bool taken = false;
      for (size_t which = 0; which < names.size() && !taken; ++which) {
        const Words parts = title_words(bracketed.sub(names[which], " "));
        if (parts.empty()) continue;
        for (size_t i = 0; i < typed.size() && !taken; ++i) {
          if (used[i]) continue;
          size_t span = 0;
          if (whole) {
            if (parts.size() > 1 && i + parts.size() <= cleaned.size() &&
                std::equal(parts.begin(), parts.end(), cleaned.begin() + static_cast<std::ptrdiff_t>(i)) &&
                !in_title(parts))
              span = parts.size();
          } else {
            // Cheap tests first; the dialogue and tag lookups only for a plausible word.
            if (which == 0 && parts.size() <= 2 && util::char_count(cleaned[i]) >= 4 &&
                std::find(parts.begin(), parts.end(), cleaned[i]) != parts.end() && !in_title({cleaned[i]}) &&
                _looks_like_a_name(conn, cleaned[i], typed[i]))
              span = 1;
          }
          if (span == 0) continue;
          if (std::any_of(used.begin() + static_cast<std::ptrdiff_t>(i),
                          used.begin() + static_cast<std::ptrdiff_t>(i + span), [](bool u) { return u; }))
            continue;
          std::fill(used.begin() + static_cast<std::ptrdiff_t>(i), used.begin() + static_cast<std::ptrdiff_t>(i + span),
                    true);
          found.push_back(member);
          found_ids.insert(member.text("id"));
          taken = true;
        }
      }
    }
  }
  std::string left;
  for (size_t i = 0; i < typed.size(); ++i)
    if (!used[i]) left += (left.empty() ? "" : " ") + typed[i];
  return {found, left};
}

}  // namespace reelkit::search
