/*
 * Splits a search into what to look for on screen and what to listen for, with regular expressions
 * alone. split_query tries quoted words first, then a speech verb with words after it, then a loud
 * verb followed by "that"; text with no such cue comes back whole as the seen part. Quoted words
 * stay as typed, while other said words go through the first or second person table. The patterns
 * sit in one constant object built on first use and shared by the calls after it.
 */
#include "reelkit/search/query.h"

#include <array>
#include <map>
#include <utility>
#include <vector>

#include "reelkit/util/text.h"

namespace reelkit::search {
namespace {

using util::Regex;

Regex::Options icase() {
  Regex::Options o;
  o.ignore_case = true;
  return o;
}

const std::string SPEECH =
    "saying|says|said|say|tells?|telling|told|talking about|talks about|talked about|asks?|asking|asked|"
    "whispers?|whispering|whispered|quote|line|announc(?:es|ed|ing)|explain(?:s|ed|ing)?|"
    "discuss(?:es|ed|ing)?|apologi[sz](?:es|ed|ing)|lectur(?:es|ed|ing)|admit(?:s|ted|ting)?|"
    "confess(?:es|ed|ing)?|argu(?:es|ed|ing)|complain(?:s|ed|ing)?|beg(?:s|ged|ging)|thank(?:s|ed|ing)|"
    "threaten(?:s|ed|ing)?|insult(?:s|ed|ing)|scold(?:s|ed|ing)?|reassur(?:es|ed|ing)|convinc(?:es|ed|ing)|"
    "reminisc(?:es|ed|ing)";
// Loud verbs are kept apart because they count as a speech cue only before "that": "man screaming
// in the rain" stays wholly a matter of what is seen.
const std::string LOUD = "shouts?|shouting|shouted|yells?|yelling|yelled|screams?|screaming|screamed";

struct Patterns {
  Regex quoted{R"([\"“”]([^\"“”]+)[\"“”])"};
  Regex verbs_anywhere{"\\b(?:" + SPEECH + "|" + LOUD + ")\\b", icase()};
  // Needs words after the verb, so "a man whispering" has no said part and stays a search for what
  // is seen.
  Regex verb{"\\b(?P<verb>" + SPEECH + ")\\b\\s+(?P<said>.+)", icase()};
  Regex loud_verb{"\\b(?:" + LOUD + ")\\b\\s+(?:that\\s+)?(?P<said>.+)", icase()};
  Regex loud_that{"\\b(?:" + LOUD + ")\\b\\s+that\\b", icase()};
  Regex literal{"^(?:saying|says|said|say|quote|line)$", icase()};
  Regex lead{"^(?:that|about|to|out|like)\\s+", icase()};
  Regex to_someone{
      "^(?:tells?|telling|told|lectur(?:es|ed|ing)|warn(?:s|ed|ing)?|remind(?:s|ed|ing)?|scold(?:s|ed|ing)?|"
      "reassur(?:es|ed|ing)|convinc(?:es|ed|ing))$",
      icase()};
  // Strips the person spoken to, with an optional extra word before the noun, but only when a word
  // that can open the message follows: "his old friend that he's late" becomes "that he's late".
  Regex listener{
      "^(?:(?:the|a|an|his|her|their|my|your|our)\\s+)?(?:\\w+\\s+)??\\w+\\s+(?=(?:that|about|to|it'?s|it|i|i'm|"
      "you|you're|he|she|they|we|there|this|how|why|what|not|never|everything|nothing)\\b)",
      icase()};
  Regex reporting{
      "^(?:explain(?:s|ed|ing)?|announc(?:es|ed|ing)|admit(?:s|ted|ting)?|confess(?:es|ed|ing)?|"
      "complain(?:s|ed|ing)?)$",
      icase()};
  Regex link{"\\b(?:while|whilst|when|and|as|who(?:'s| is)?|is|are)\\s*$", icase()};
  Regex trailing_look{"\\s+\\b(?:while|whilst|when|as)\\s+(?P<look>\\w+ing\\b.*)$", icase()};
  Regex trailing_place{"\\s+(?P<look>(?:in|at|inside|outside|by|near)\\s+(?:a|an|the)\\s+\\w+(?:\\s+\\w+)?)$", icase()};
  Regex act_args{"^(?:to\\s+)?(?P<who>.*?)\\s*(?:\\bfor\\s+(?P<why>.+))?$", icase()};
  Regex telling_off{"^off\\s+", icase()};
  Regex thanks_to{"to\\s", icase()};
  Regex to_or_for{"(?:to|for)\\s", icase()};
  Regex that_lead{"that\\s+", icase()};
  Regex spaces{"\\s+"};
  std::vector<std::pair<Regex, std::string>> first_person;
  std::vector<std::pair<Regex, std::string>> second_person;

  Patterns() {
    const std::array<std::pair<const char*, const char*>, 8> first = {{
        {"\\b(?:he|she|they)'re\\b", "I'm"},
        {"\\b(?:he|she)'s\\b", "I'm"},
        {"\\b(?:he|she) is\\b", "I am"},
        {"\\bthey are\\b", "I am"},
        {"\\b(?:he|she|they)'ll\\b", "I'll"},
        {"\\b(?:he|she|they) will\\b", "I will"},
        {"\\b(?:he|she|they) (?=(?:can|can't|won't|will|would|must|has|have|had|wants?|needs?)\\b)", "I "},
        {"\\b(?:his|their)\\b", "my"},
    }};
    const std::array<std::pair<const char*, const char*>, 6> second = {{
        {"\\b(?:he|she)'s\\b", "you're"},
        {"\\b(?:he|she) is\\b", "you are"},
        {"\\b(?:he|she)'ll\\b", "you'll"},
        {"\\b(?:he|she) will\\b", "you will"},
        {"\\b(?:he|she) (?=(?:can|can't|won't|would|must|has|have|had|could|should)\\b)", "you "},
        {"\\b(?:his|her)\\b(?=\\s+\\w)", "your"},
    }};
    for (const auto& [p, r] : first) first_person.emplace_back(Regex(p, icase()), r);
    for (const auto& [p, r] : second) second_person.emplace_back(Regex(p, icase()), r);
  }
};

// A function-local static: C++ builds it once even when several threads arrive together, and it is
// only read afterwards.
const Patterns& pat() {
  static const Patterns p;
  return p;
}

// Spaces, commas and full stops (and nothing else) off both ends.
std::string trim_punct(const std::string& s) {
  const auto is_p = [](char c) { return c == ' ' || c == ',' || c == '.'; };
  size_t a = 0, b = s.size();
  while (a < b && is_p(s[a])) ++a;
  while (b > a && is_p(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Replacement texts are taken literally: none of the tables' texts holds a backslash.
std::string rewrite(const std::string& text, const std::vector<std::pair<Regex, std::string>>& table) {
  std::string out = text;
  for (const auto& [re, repl] : table) out = re.sub(out, repl);
  return out;
}

// Relies on match trying the start of the text only, as the patterns passed in carry no ^.
bool starts_with_ci(const Regex& re, const std::string& s) { return re.match(s).has_value(); }

// Keyed by the first five letters of the lower-cased verb, so "apologizing" and "apologised" both
// find "apolo".
const std::map<std::string, std::string>& acts() {
  static const std::map<std::string, std::string> m = {{"apolo", "I'm sorry"}, {"thank", "thank you"}};
  return m;
}

}  // namespace

namespace detail {
// Blanks are merged and the ends trimmed before the comparison, so "Someone, " gives an empty text
// while "someone old" is kept.
std::string tidy(const std::string& text) {
  std::string t = trim_punct(pat().spaces.sub(text, " "));
  const std::string l = util::lower(t);
  if (l == "someone" || l == "somebody" || l == "a person" || l == "anyone" || l == "people") return "";
  return t;
}
}  // namespace detail

std::string first_person(const std::string& text) { return rewrite(text, pat().first_person); }
std::string second_person(const std::string& text) { return rewrite(text, pat().second_person); }

QueryParts split_query(const std::string& raw) {
  const Patterns& p = pat();
  const std::string q = util::strip(raw);

  // Quoted words are the spoken words themselves.
  const auto quotes = p.quoted.finditer(q);
  if (!quotes.empty()) {
    // Quotes go first, then the verbs around them: old man shouting "get out" leaves "old man" as
    // seen and "get out" as said.
    std::string seen = p.quoted.sub(q, " ");
    seen = p.verbs_anywhere.sub(seen, " ");
    std::string said;
    for (size_t i = 0; i < quotes.size(); ++i) {
      if (i) said += " ";
      said += quotes[i].str(1);
    }
    return {detail::tidy(seen), util::strip(said)};
  }

  std::optional<Regex::Match> m = p.verb.search(q);
  std::optional<std::string> verb;
  std::string said_text;
  if (m) {
    verb = m->named(p.verb, "verb");
    said_text = m->named(p.verb, "said").value_or("");
  } else {
    // m is reused because its start later marks where the seen part ends; verb stays none for a
    // loud cue.
    m = p.loud_verb.search(q);
    if (!m || !p.loud_that.search(q)) return {q, std::nullopt};
    said_text = m->named(p.loud_verb, "said").value_or("");
  }
  const std::string verb_l = verb ? util::lower(*verb) : "";
  // "thanks to" gives a cause, not speech: "wet streets thanks to the rain" is returned whole.
  if (verb && verb_l == "thanks" && starts_with_ci(p.thanks_to, said_text)) return {q, std::nullopt};

  // True when said_text holds the spoken words themselves; false when it describes the talk, and
  // then the verb is put back in front at the end.
  bool literal = !verb || p.literal.match(*verb).has_value();
  bool to_listener = false;
  std::string listener;

  const auto begins = [&](const char* prefix) { return verb_l.rfind(prefix, 0) == 0; };
  const std::string key = verb_l.substr(0, 5);
  // "mother telling off her son" becomes "scolding her son", not words said to the son. verb_l
  // keeps the typed verb.
  if (verb && (begins("tel") || begins("told")) && p.telling_off.match(said_text)) {
    verb = "scolding";
    literal = false;
    said_text = p.telling_off.sub(said_text, "", 1);
  } else if (verb && acts().count(key) && (begins("thank") || starts_with_ci(p.to_or_for, said_text))) {
    // "thanking her mother for dinner" gives "her mother" as listener, who joins the seen part,
    // and "thank you for dinner" as said.
    const auto a = p.act_args.match(said_text);
    std::optional<std::string> why;
    if (a) {
      why = a->named(p.act_args, "why");
      if (util::lower(said_text).rfind("to ", 0) == 0 || begins("thank"))
        listener = a->named(p.act_args, "who").value_or("");
    }
    said_text = acts().at(key);
    if (why && !why->empty()) said_text += " for " + *why;
    literal = true;
  } else if (verb && p.to_someone.match(*verb)) {
    const std::string before = said_text;
    said_text = p.listener.sub(said_text, "", 1);
    // A changed text means a listener was named, which picks the second person table on return.
    to_listener = said_text != before;
    literal = literal || begins("tel") || verb_l == "told";
  } else if (verb && p.reporting.match(*verb) && p.that_lead.match(said_text)) {
    literal = true;
  }

  std::string said = literal ? p.lead.sub(said_text, "", 1) : said_text;
  said = trim_punct(said);
  if (said.empty()) return {q, std::nullopt};

  // Only the text before the cue counts as seen, less a joining word at its end: "a man who is
  // saying hi" leaves "a man".
  std::string seen = p.link.sub(q.substr(0, m->start), "") + " " + listener;

  if (const auto look = p.trailing_look.search(said)) {
    const std::string what = look->named(p.trailing_look, "look").value_or("");
    said = trim_punct(said.substr(0, look->start));
    seen += " " + what;
  }
  // A place is split off only from described talk: "discussing money in the kitchen" gives up the
  // kitchen, but "saying meet me at the station" keeps the station as spoken words.
  if (!literal) {
    if (const auto place = p.trailing_place.search(said); place && place->start > 0) {
      const std::string what = place->named(p.trailing_place, "look").value_or("");
      said = trim_punct(said.substr(0, place->start));
      seen += " " + what;
    }
    // verb is set here, since a missing verb made literal true.
    said = trim_punct(*verb + " " + said);
  }
  return {detail::tidy(seen), to_listener ? second_person(said) : first_person(said)};
}

}  // namespace reelkit::search
