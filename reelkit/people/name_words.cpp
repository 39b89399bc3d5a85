// Name words and spellings: the forms in which cast names, character names, show titles,
// folder names and labels are compared. Pure functions, any thread.
#include <string>

#include "reelkit/people/casts.h"
#include "reelkit/people/characters.h"
#include "reelkit/util/text.h"

namespace reelkit::people {
namespace {

// One left-to-right pass replacing non-overlapping occurrences (Python's str.replace).
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    // Continues after the inserted text, so a replacement is not scanned again: "ouu" with "ou" to
    // "o" gives "ou", not "o".
    p += to.size();
  }
  return s;
}

// Brings long-vowel spellings to one short form, so "satou" and "sato", or "yuuki" and "yuki",
// compare equal.
std::string fold(const std::string& w) {
  return replace_all(replace_all(replace_all(replace_all(w, "ou", "o"), "uu", "u"), "oo", "o"), "ii", "i");
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
// character.
size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<std::string> split_white(const std::string& text) {
  static const util::Regex ws("\\s+");
  std::vector<std::string> out;
  for (auto& piece : ws.split(text))
    if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace

const std::vector<std::string> HONORIFICS = {"san", "kun", "chan", "sama", "senpai", "sensei", "dono", "chin", "tan"};

// Needs a hyphen with something before it: "Rin-chan" gives "Rin", while a bare "chan" stays. Only
// the last suffix goes, so "Rin-chan-san" gives "Rin-chan".
std::string strip_honorific(const std::string& word) {
  static const util::Regex re = [] {
    std::string alternatives;
    for (const auto& h : HONORIFICS) alternatives += (alternatives.empty() ? "" : "|") + h;
    return util::Regex("^(.+?)-(?:" + alternatives + ")$", util::Regex::Options{.ignore_case = true});
  }();
  if (auto m = re.match(word)) return m->str(1);
  return word;
}

// Honorifics must go before punctuation becomes spaces, since the hyphen is what marks them.
// "Satou Rin-chan (young)" gives {"rin", "sato"}. The result can be empty, which callers have to
// check.
std::set<std::string> name_words(const std::string& name) {
  static const util::Regex notes("\\(.*?\\)|（.*?）");
  static const util::Regex separators("[^\\w ]");
  std::string joined;
  for (const auto& piece : split_white(notes.sub(name, " "))) {
    if (!joined.empty()) joined += ' ';
    joined += strip_honorific(piece);
  }
  std::set<std::string> out;
  for (const auto& piece : split_white(separators.sub(util::casefold(joined), " ")))
    if (code_points(piece) >= 2) out.insert(fold(piece));
  return out;
}

std::string norm_word(const std::string& word) { return _norm(word); }

// Keeps the consonants and collapses repeats. Vowels are skipped before the comparison, so equal
// consonants with only vowels between them also merge: "nana" gives "n".
std::string name_skeleton(const std::string& word) {
  std::string out;
  for (char c : _norm(word)) {
    if (c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y') continue;
    if (!out.empty() && out.back() == c) continue;
    out += c;
  }
  return out;
}

}  // namespace reelkit::people
