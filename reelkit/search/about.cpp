/*
 * One regex splits a query around its asking words; the text after them supplies the name, and
 * both sides supply the tone phrases joined into the sentence to embed. The search takes one
 * snapshot of the meaning index, widens the name to the spellings counted in that same snapshot,
 * and embeds the sentence only if rows remain after the text, library and scope filters. Those
 * rows are scored by dot product less a handicap, and near repeats are dropped from the best down.
 * The word counts behind the spellings are kept between calls under a mutex.
 */
#include "reelkit/search/about.h"

#include <algorithm>
#include <mutex>
#include <numeric>

#include "reelkit/people/casts.h"
#include "reelkit/search/scope.h"
#include "reelkit/util/text.h"
#include "reelkit/util/regex_literal.h"

namespace reelkit::search {

// Each sentence starts with "is" because about_request appends it straight after the name. Words
// of one group share the same text, so the duplicate check there collapses "epic badass" into one
// phrase.
const std::map<std::string, std::string> TONES = [] {
  std::map<std::string, std::string> m;
  const auto put = [&](std::initializer_list<const char*> words, const char* sentence) {
    for (const char* w : words) m[w] = sentence;
  };
  put({"badass", "cool", "epic", "awesome", "hype"}, "is incredibly powerful, fearless and unstoppable");
  put({"strong", "powerful"}, "is so strong and powerful");
  put({"scary", "terrifying", "creepy"}, "is terrifying, monstrous and dangerous");
  put({"sad", "heartbreaking", "tragic"}, "is suffering and hurt, someone grieving or worried for them");
  put({"funny", "hilarious"}, "is being teased or joked about, something silly about them");
  put({"kind", "sweet"}, "is kind, gentle and caring");
  put({"brave"}, "is brave and fearless");
  put({"smart"}, "is clever and brilliant");
  put({"cute"}, "is cute and adorable");
  return m;
}();

namespace {

using util::Regex;

// Compared with case-folded letter runs, so an entry must be lower case and hold letters only.
const std::set<std::string>& filler() {
  static const std::set<std::string> f = {"of",  "so",    "a",     "her",  "its",  "the",    "about",
                                          "and", "was",   "their", "some", "very", "really", "any",
                                          "is",  "being", "an",    "all",  "his",  "are",    "how"};
  return f;
}

const std::set<std::string>& honorifics() {
  static const std::set<std::string> h = {"lord", "mr", "miss", "sir", "lady"};
  return h;
}

// `before` is lazy, so the split falls at the first asking phrase, and `after` needs at least one
// character: "sad lines about Mara" gives "sad " and "Mara".
const Regex& asking() {
  static const Regex re(
      "^(?P<before>.*?)\\b(?:lines?|quotes?|dialogue|things\\s+(?:people\\s+)?say|what\\s+(?:people|they|others)\\s+"
      "say)\\s+about\\s+(?P<after>.+)$",
      Regex::Options{.ignore_case = true});
  return re;
}

// Digits, underscores and punctuation end a run, so "R2-D2" gives "R" and "D".
std::vector<std::string> letter_runs(const std::string& text) {
  static const Regex re("[^\\W\\d_]+");
  std::vector<std::string> out;
  for (const auto& m : re.finditer(text)) out.push_back(m.str());
  return out;
}

// Decodes a whole code point first, since upper-casing a single byte would break a name that
// starts with a multi-byte letter.
std::string capitalise(const std::string& word) {
  if (word.empty()) return word;
  size_t i = 0;
  const char32_t first = util::next_code_point(word, i);
  std::string head;
  util::append_utf8(head, first);
  return util::upper(head) + util::lower(word.substr(i));
}

using Counts = std::map<std::string, int>;

// The counts of one meaning-index build, recounted when the index publishes a new one.
struct CapitalisedCache {
  std::mutex swap;
  // Weak, so the cache does not keep a replaced build in memory; once that build is gone the
  // pointer locks to null and cannot match a live set.
  std::weak_ptr<const SemanticSet> rows;
  std::shared_ptr<const Counts> counts;
};
CapitalisedCache& capitalised() {
  static CapitalisedCache c;
  return c;
}

bool is_line(const MeaningEntry& row) { return row.src != "shot" && row.src != "moment" && row.src != "window"; }

std::shared_ptr<const Counts> capitalised_counts(const std::shared_ptr<const SemanticSet>& set) {
  auto& cache = capitalised();
  {
    std::lock_guard<std::mutex> g(cache.swap);
    if (cache.counts && cache.rows.lock() == set) return cache.counts;
  }
  // Counts a capital only after a lower-case letter or comma and a space, where no sentence
  // begins: "He saw Mara" counts "mara", "Mara left" counts nothing.
  static const Regex mid("(?<=[a-z,] )[A-Z][a-z]{2,}");
  auto counts = std::make_shared<Counts>();
  for (const auto& row : set->rows) {
    if (!is_line(row) || !row.text) continue;
    for (const auto& m : mid.finditer(*row.text)) ++(*counts)[util::casefold(m.str())];
  }
  // A thread that counted an older build may store last; the next call for the newer build then
  // finds other rows here and recounts. Each caller gets the counts of its own set either way.
  std::lock_guard<std::mutex> g(cache.swap);
  cache.rows = set;
  cache.counts = counts;
  return counts;
}

}  // namespace

bool asks_about(const std::string& q) { return asking().match(util::strip(q)).has_value(); }

// Needs no list of names, unlike about_request: "quotes about the sad hero" skips a filler and a
// tone word and gives "hero".
std::optional<std::string> subject_word(const std::string& q) {
  const auto m = asking().match(util::strip(q));
  if (!m) return std::nullopt;
  for (const auto& w : letter_runs(util::casefold(m->named(asking(), "after").value_or(""))))
    if (!filler().count(w) && !TONES.count(w)) return w;
  return std::nullopt;
}

std::optional<AboutRequest> about_request(const std::string& q, const std::set<std::string>& names) {
  const auto m = asking().match(util::strip(q));
  if (!m) return std::nullopt;
  const std::string before = m->named(asking(), "before").value_or("");
  const std::string after = m->named(asking(), "after").value_or("");
  std::optional<std::string> name;
  for (const auto& w : letter_runs(util::casefold(after)))
    if (names.count(w)) {
      name = w;
      break;
    }
  if (!name) return std::nullopt;
  std::vector<std::string> phrases;
  // The matched asking words lie between the two groups and so add no phrase. With the name
  // "mara", "angry epic quotes about Mara" becomes "Mara is angry and is incredibly powerful,
  // fearless and unstoppable"; with no other words the sentence is just "Mara".
  for (const auto& w : letter_runs(util::casefold(before + " " + after))) {
    if (w == *name || filler().count(w)) continue;
    const auto t = TONES.find(w);
    std::string phrase = t != TONES.end() ? t->second : "is " + w;
    if (std::find(phrases.begin(), phrases.end(), phrase) == phrases.end()) phrases.push_back(std::move(phrase));
  }
  std::string sentence = capitalise(*name);
  for (size_t i = 0; i < phrases.size(); ++i) sentence += (i ? " and " : " ") + phrases[i];
  return AboutRequest{*name, util::strip(sentence), false};
}

namespace detail {
// With the name "mara", "Lord Mara, come here" has two other words and fails, while "Mara, come
// here now" has three and passes.
bool says_something(const std::string& text, const std::set<std::string>& names) {
  int others = 0;
  for (const auto& w : letter_runs(util::casefold(text)))
    if (!names.count(w) && !honorifics().count(w)) ++others;
  return others >= MIN_OTHER_WORDS;
}
}  // namespace detail

std::set<std::string> spellings(const std::shared_ptr<const SemanticSet>& set, const std::string& name) {
  const auto counts = capitalised_counts(set);
  const std::string skeleton = people::name_skeleton(name);
  std::set<std::string> out;
  // A skeleton of one character or none could be shared by many unrelated words, so such a name
  // gets no other spellings.
  if (util::char_count(skeleton) < 2) return out;
  for (const auto& [word, n] : *counts)
    if (n >= SPELLING_MIN_USES && word != name && people::name_skeleton(word) == skeleton) out.insert(word);
  return out;
}

std::set<std::string> spellings(const SemanticIndex& index, const std::string& name) {
  return spellings(index.snapshot(), name);
}

std::vector<SearchHit> lines_about(const SemanticIndex& index, QueryEmbedder& embedder, const AboutRequest& request,
                                   const std::optional<std::string>& library_id, int want) {
  const auto set = index.snapshot();  // rows, matrix and handicap of one build throughout
  std::vector<SearchHit> hits;
  if (set->rows.empty()) return hits;
  std::set<std::string> names = spellings(set, request.name);
  names.insert(request.name);

  std::string alternation;
  for (const auto& n : names) {
    if (!alternation.empty()) alternation += "|";
    // A cased request for "will" matches "Will" but not the verb "will"; otherwise case is ignored
    // and the folded forms serve as they are.
    alternation += util::regex_literal(request.cased ? capitalise(n) : n);
  }
  const Regex name_re("\\b(?:" + alternation + ")\\b", Regex::Options{.ignore_case = !request.cased});

  const bool by_library = library_id && !library_id->empty();
  std::vector<size_t> picked;
  for (size_t i = 0; i < set->rows.size(); ++i) {
    const MeaningEntry& row = set->rows[i];
    if (!is_line(row) || !row.text || !name_re.search(*row.text)) continue;
    if (!detail::says_something(*row.text, names)) continue;
    if (by_library && row.library_id() != *library_id) continue;
    if (!in_scope(row.asset_id())) continue;
    picked.push_back(i);
  }
  // Returning here spares the model call when no line names the person.
  if (picked.empty()) return hits;

  const std::vector<float> v = embedder.embed_query(request.sentence);
  const VectorMatrix& m = *set->matrix;
  // The loop below reads v.size() floats from each row, so a longer vector would run past the
  // row's end.
  if (v.size() != m.cols())
    throw std::runtime_error("the text model's vector has " + std::to_string(v.size()) + " values, the index " +
                             std::to_string(m.cols()));
  std::vector<double> score(picked.size());
  for (size_t k = 0; k < picked.size(); ++k) {
    const float* r = m.row(picked[k]);
    double s = 0;
    for (size_t j = 0; j < v.size(); ++j) s += double(r[j]) * double(v[j]);
    // picked[k] is the row number in rows, matrix and handicap alike, while score is indexed by k.
    score[k] = s - double(set->handicap[picked[k]]);
  }
  std::vector<size_t> order(picked.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });

  struct Taken {
    const std::string* asset;
    double start;
    std::string text;
  };
  // Holds the lines already accepted; as the walk goes from the best score down, the best copy of
  // a repeated line is the one kept.
  std::vector<Taken> taken;
  for (size_t k : order) {
    if (int(hits.size()) >= want) break;
    const MeaningEntry& row = set->rows[picked[k]];
    const std::string cmp = util::casefold(util::strip(row.text.value_or("")));
    // Within one file, a line repeats another if it starts less than SAME_LINE_SEC away, whatever
    // its words, or has the same folded text at any time. Starts of 10.0 and 14.9 collide, 10.0
    // and 15.0 do not; the same words in another file are kept.
    const bool repeat = std::any_of(taken.begin(), taken.end(), [&](const Taken& t) {
      return *t.asset == row.asset_id() && (std::abs(t.start - row.start_sec) < SAME_LINE_SEC || t.text == cmp);
    });
    if (repeat) continue;
    taken.push_back({&row.asset_id(), row.start_sec, cmp});
    SearchHit h(row.asset_id(), row.path(), row.start_sec, row.end_sec,
                row.source == "subtitle" ? KIND_SUBTITLE : KIND_DIALOGUE, row.text.value_or(""), score[k]);
    h.language = row.language;
    h.shot_id = row.shot_id;
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace reelkit::search
