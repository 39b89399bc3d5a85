// The characters a search query names, and the words left for the picture and dialogue side.
// A lower-case word is taken for a name only when the dialogue does not use it as an everyday
// word (*amber* in "the amber light"), unless a pairing word ties it to a name already found.
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "reelkit/people/casts.h"
#include "reelkit/people/characters.h"
#include "reelkit/people/sql_lists.h"
#include "reelkit/util/regex_literal.h"
#include "reelkit/util/text.h"

namespace reelkit::people {

namespace {

const std::set<std::string> DETERMINERS = {"a",    "an",    "any",   "each",  "every", "her",  "his",
                                           "its",  "my",    "no",    "our",   "some",  "that", "the",
                                           "their", "these", "this", "those", "your"};
const std::set<std::string> HONORIFIC_SUFFIXES = {"chan", "chin", "dono", "kun", "sama", "san", "senpai", "sensei", "tan"};
const std::set<std::string> PAIRING = {"&", "and", "plus", "with"};

bool begins_with_capital(const std::string& w) {
  if (w.empty()) return false;
  size_t i = 0;
  char32_t cp = util::next_code_point(w, i);
  std::string first;
  util::append_utf8(first, cp);
  return util::lower(first) != first;
}

std::vector<std::string> split_ws(const std::string& s) {
  static const util::Regex ws("\\s+");
  std::vector<std::string> out;
  for (auto& w : ws.split(util::strip(s)))
    if (!w.empty()) out.push_back(w);
  return out;
}

std::string nickname_form(const std::string& word) {
  static const util::Regex non_word("[^\\w]+");
  return fold_vowels(non_word.sub(util::casefold(word), ""));
}

}  // namespace

std::vector<std::pair<int, int>> capitalised_uses(index::Connection& conn, const std::vector<std::string>& words) {
  std::vector<std::pair<int, int>> counts(words.size(), {0, 0});
  // Each distinct word once: `asked[k]` is its first place in `words`.
  std::vector<size_t> asked;
  std::map<std::string, size_t> slot;
  nlohmann::json phrases = nlohmann::json::array();
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].empty() || !slot.emplace(words[i], asked.size()).second) continue;
    asked.push_back(i);
    phrases.push_back("\"" + words[i] + "\"");
  }
  if (asked.empty()) return counts;
  // A use is the word right after a letter, digit, underscore or comma and one blank, ending at
  // a word boundary. Runs of letters share one pattern, a group each: an occurrence of one
  // such word spans only letters, so it cannot begin inside another's, and each word's
  // occurrences are found as its own pattern finds them. Other words keep a pattern each, as
  // does a word equal to one already shared but for case, which the shared group of the first
  // would take.
  static const util::Regex letters("[^\\W\\d_]+");
  std::vector<int> group(asked.size(), 0);  // of the shared pattern; 0: a pattern of its own
  std::vector<std::unique_ptr<util::Regex>> own(asked.size());
  std::set<std::string> shared_folds;
  std::string shared;
  int groups = 0;
  for (size_t k = 0; k < asked.size(); ++k) {
    const std::string& w = words[asked[k]];
    const std::string literal = util::regex_literal(w);
    if (letters.fullmatch(w) && shared_folds.insert(util::casefold(w)).second) {
      shared += (groups ? "|(" : "(") + literal + ")";
      group[k] = ++groups;
    } else {
      own[k] = std::make_unique<util::Regex>("(?<=[\\w,]\\s)(" + literal + ")\\b",
                                             util::Regex::Options{.ignore_case = true});
    }
  }
  std::optional<util::Regex> together;
  if (groups)
    together.emplace("(?<=[\\w,]\\s)(?:" + shared + ")\\b", util::Regex::Options{.ignore_case = true});
  // The first 200 lines holding each word, for every word in one statement.
  for (const auto& r : conn.query("SELECT w.key, u.text FROM json_each(?) w JOIN utterances u\n"
                                  "ON u.rowid IN (SELECT rowid FROM utterances_fts WHERE utterances_fts MATCH w.value\n"
                                  "LIMIT 200)",
                                  {phrases.dump()})) {
    const size_t k = size_t(r.integer(size_t{0}));
    auto& [upper, lower] = counts[asked[k]];
    const std::string text = r.text(1);
    if (own[k]) {
      for (const auto& m : own[k]->finditer(text)) (begins_with_capital(m.str(1)) ? upper : lower) += 1;
      continue;
    }
    for (const auto& m : together->finditer(text))
      if (m.groups[size_t(group[k])]) (begins_with_capital(*m.groups[size_t(group[k])]) ? upper : lower) += 1;
  }
  for (size_t i = 0; i < words.size(); ++i)
    if (auto it = slot.find(words[i]); it != slot.end()) counts[i] = counts[asked[it->second]];
  return counts;
}

std::pair<int, int> capitalised_uses(index::Connection& conn, const std::string& word) {
  return capitalised_uses(conn, std::vector<std::string>{word}).front();
}

bool ordinary_word(index::Connection& conn, const std::string& word) {
  std::pair<int, int> uses;
  try {
    uses = capitalised_uses(conn, word);
  } catch (const index::SqliteError&) {
    return false;
  }
  const auto [upper, lower] = uses;
  return lower >= 3 && upper < 0.8 * (upper + lower);
}

std::string _name_form(const std::string& word) {
  static const util::Regex re("^(.+?)-([a-z]+)$", util::Regex::Options{.ignore_case = true});
  if (auto m = re.match(word); m && HONORIFIC_SUFFIXES.count(util::casefold(m->str(2)))) return m->str(1);
  return word;
}

bool _paired_with_name(const std::vector<std::string>& words, size_t i, const std::set<size_t>& names) {
  if (i >= 2 && PAIRING.count(util::casefold(words[i - 1])) && names.count(i - 2)) return true;
  return i + 2 < words.size() && PAIRING.count(util::casefold(words[i + 1])) && names.count(i + 2);
}

std::vector<std::pair<std::string, std::set<std::string>>> cast_search_names(index::Connection& conn) {
  return search_names(conn);
}

NameSplit find_characters_in_query(index::Connection& conn, const std::string& q,
                                   const std::optional<std::string>& /*library_id*/) {
  NameSplit result;
  std::vector<std::pair<std::string, std::string>> cands;
  for (const auto& r : conn.query("SELECT c.id, c.name FROM characters c WHERE c.merged_into IS NULL AND c.hidden = 0 "
                                  "AND (c.source IN ('tag', 'cast') OR c.renamed = 1)"))
    cands.emplace_back(r.text(0), r.text(1));
  const std::vector<std::string> typed = split_ws(q);
  std::vector<std::string> bare;
  std::set<std::string> typed_forms;
  for (const auto& w : typed) {
    bare.push_back(_name_form(w));
    typed_forms.insert(_norm(bare.back()));
  }
  std::set<size_t> used;
  auto take = [&](size_t pos, const std::string& id, const std::string& name) {
    used.insert(pos);
    for (const auto& f : result.found)
      if (f.id == id) return;
    result.found.push_back({id, name});
  };
  static const util::Regex qualifier(R"(\(([^)]+)\))");
  for (int pass = 0; pass < 2; ++pass) {
    const bool pairing = pass == 1;
    for (const auto& [id, name] : cands) {
      if (auto m = qualifier.search(name)) {
        bool hit = false;
        for (const auto& w : split_ws(m->str(1))) hit = hit || typed_forms.count(_norm(w));
        if (!hit) continue;
      }
      std::set<std::string> parts;
      std::set<std::string> shorts;
      for (const auto& w : split_ws(name)) {
        std::string f = _norm(w);
        if (f.size() >= 3) parts.insert(f);
        const size_t len = util::char_count(w);
        if ((len == 1 || len == 2) && w != "I" && w != "A") shorts.insert(w);
      }
      const std::string full = _norm(name);
      for (size_t i = 0; i < bare.size(); ++i) {
        const std::string& w = bare[i];
        if (!used.count(i) && shorts.count(w)) {
          take(i, id, name);
          continue;
        }
        const std::string nw = _norm(w);
        if (used.count(i) || nw.empty() || (!parts.count(nw) && nw != full)) continue;
        const bool capital = begins_with_capital(w);
        if (i > 0 && DETERMINERS.count(util::casefold(typed[i - 1])) && !capital) continue;
        if (capital || !ordinary_word(conn, nw) || (pairing && _paired_with_name(typed, i, used))) take(i, id, name);
      }
    }
  }
  // Nicknames from cast entries, after both passes: a nickname never takes a name's word.
  std::vector<std::pair<std::string, std::set<std::string>>> names;
  try {
    names = cast_search_names(conn);
  } catch (const index::SqliteError&) {
    names.clear();
  }
  if (!names.empty()) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& [id, words] : names)
      if (seen.insert(id).second) ids.push_back(id);
    std::map<std::string, std::string> rows;
    for (const auto& r : conn.query("SELECT id, name FROM characters WHERE id IN (" + marks(ids.size()) + ")",
                                    values_of(ids)))
      rows[r.text(0)] = r.text(1);
    std::vector<std::string> forms;
    for (const auto& w : bare) forms.push_back(nickname_form(w));
    for (const auto& [id, phrase] : names) {
      const size_t n = phrase.size();
      if (n == 0 || n > bare.size() || !rows.count(id)) continue;
      for (size_t i = 0; i + n <= bare.size(); ++i) {
        bool free = true;
        std::set<std::string> span;
        for (size_t j = i; j < i + n; ++j) {
          free = free && !used.count(j);
          span.insert(forms[j]);
        }
        if (!free || span != phrase) continue;
        if (n == 1 && !begins_with_capital(bare[i]) && ordinary_word(conn, _norm(bare[i]))) continue;
        for (size_t j = i; j < i + n; ++j) take(j, id, rows[id]);
      }
    }
  }
  // One separate honorific word after a claimed name goes with it.
  std::set<size_t> before = used;
  for (size_t i = 1; i < typed.size(); ++i)
    if (before.count(i - 1) && HONORIFIC_SUFFIXES.count(util::casefold(typed[i]))) used.insert(i);
  for (size_t i = 0; i < typed.size(); ++i)
    if (!used.count(i)) result.remaining += (result.remaining.empty() ? "" : " ") + typed[i];
  return result;
}

}  // namespace reelkit::people
