// Pre-tokenisers of the tokenizer engine: they cut normalised text into the words the model
// sees. Empty stretches are always dropped; a stretch keeps at_start only when it begins where its
// parent began.
#include "reelkit/tokenizer/parts.h"

#include "reelkit/util/text.h"

#include <algorithm>

namespace reelkit::tokenizer::detail {
namespace {

// Cuts stretches of text into smaller ones with interchangeable pre-tokenisers that
// make_pre_tokenizer builds from JSON. Apart from SequencePre, each rewrites the caller's vector
// through resplit, which hands over one split at a time and collects the pieces in order.
// SplitPre, ByteLevel and Metaspace mark byte ranges as match or gap, let apply_behavior decide
// which ranges stay and which join, and have cut copy them out. SequencePre passes the vector
// through its parts in turn, so each part works on the previous one's result.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior parse_behavior(const json& j, const char* component) {
  std::string b = j.is_string() ? j.get<std::string>() : "";
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  throw TokenizerError(std::string("the ") + component + " has an unknown split behavior \"" + b + "\"");
}

using Spans = std::vector<std::pair<std::pair<size_t, size_t>, bool>>;

// Applies a delimiter behaviour to spans covering the text; returns the kept byte ranges.
std::vector<std::pair<size_t, size_t>> apply_behavior(Spans spans, Behavior behavior) {
  std::vector<std::pair<size_t, size_t>> out;
  // Holds the match flag of the span visited just before; the merging cases need it to tell a lone
  // delimiter from a run of them.
  bool previous = false;
  switch (behavior) {
    case Behavior::Removed:
      for (const auto& [r, m] : spans)
        if (!m) out.push_back(r);
      break;
    case Behavior::Isolated:
      for (const auto& [r, m] : spans) out.push_back(r);
      break;
    case Behavior::MergedWithPrevious:
      // Only the first delimiter of a run joins the text before it: "a--b" cut at "-" gives "a-",
      // "-", "b". A delimiter at the very start has nothing to join and stands alone.
      for (const auto& [r, m] : spans) {
        if (m && !previous && !out.empty())
          out.back().second = r.second;
        else
          out.push_back(r);
        previous = m;
      }
      break;
    case Behavior::MergedWithNext:
      // Walks backwards so that "the next span" is the one already in out; "a--b" gives "a", "-",
      // "-b" once the order is turned round again below.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->second && !previous && !out.empty())
          out.back().first = it->first.first;
        else
          out.push_back(it->first);
        previous = it->second;
      }
      std::reverse(out.begin(), out.end());
      break;
    case Behavior::Contiguous:
      // Joins neighbours with equal flags, so a run of delimiters becomes one piece: "a--b" gives
      // "a", "--", "b". The out.empty() test matters because previous starts as false, which would
      // otherwise match a leading gap with nothing to extend.
      for (const auto& [r, m] : spans) {
        if (m == previous && !out.empty())
          out.back().second = r.second;
        else
          out.push_back(r);
        previous = m;
      }
      break;
  }
  return out;
}

// Replaces every split by the chunks fn gives for it, dropping empty ones.
template <typename Fn>
void resplit(std::vector<Split>& splits, Fn&& fn) {
  std::vector<Split> out;
  out.reserve(splits.size());
  // The function gets a mutable split and may move its text away, since the old vector is replaced
  // as a whole at the end.
  for (auto& s : splits) {
    for (auto& chunk : fn(s))
      if (!chunk.text.empty()) out.push_back(std::move(chunk));
  }
  splits = std::move(out);
}

// Ranges are half-open byte offsets into s.text. A first word that follows a leading space starts
// at offset 1, so it loses at_start.
std::vector<Split> cut(const Split& s, const std::vector<std::pair<size_t, size_t>>& ranges) {
  std::vector<Split> out;
  out.reserve(ranges.size());
  for (const auto& [a, b] : ranges) out.push_back({s.text.substr(a, b - a), s.at_start && a == 0});
  return out;
}

struct SplitPre : PreTokenizer {
  std::shared_ptr<const Pattern> pattern;
  Behavior behavior = Behavior::Removed;
  bool invert = false;
  void pre_tokenize(std::vector<Split>& splits) const override {
    resplit(splits, [&](const Split& s) {
      auto spans = find_matches(*pattern, s.text);
      // Swapping the flags makes the matches the content and the gaps the delimiters: with
      // Removed, the matches are then what is kept.
      if (invert)
        for (auto& sp : spans) sp.second = !sp.second;
      return cut(s, apply_behavior(std::move(spans), behavior));
    });
  }
};

// The order of alternatives matters. The contractions come before the punctuation branch, which
// would otherwise take the apostrophe. The lookahead leaves the last space of a run to the
// following word: "a  b" gives "a", " ", " b".
const char* const kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

struct ByteLevel : PreTokenizer {
  bool add_prefix_space = true;
  bool use_regex = true;
  // Must be filled whenever use_regex is true, because pre_tokenize dereferences it unchecked;
  // make_pre_tokenizer does so.
  std::optional<util::Regex> regex;
  void pre_tokenize(std::vector<Split>& splits) const override {
    const auto& table = byte_to_unicode();
    resplit(splits, [&](Split& s) {
      // Applies to each split, not just the one at the start of the input. The test for empty text
      // keeps an empty split from turning into a lone space.
      if (add_prefix_space && !s.text.empty() && s.text[0] != ' ') prepend(s.text, " ");
      std::vector<Split> chunks;
      if (use_regex) {
        Spans spans;
        size_t prev = 0;
        for (const auto& m : regex->finditer(s.text)) {
          // Text between matches is recorded too, and Isolated keeps both kinds, so the chunks
          // together hold every byte of the split.
          if (prev != m.start) spans.push_back({{prev, m.start}, false});
          spans.push_back({{m.start, m.end}, true});
          prev = m.end;
        }
        if (prev != s.text.size()) spans.push_back({{prev, s.text.size()}, false});
        chunks = cut(s, apply_behavior(std::move(spans), Behavior::Isolated));
      } else {
        chunks.push_back(std::move(s));
      }
      for (auto& p : chunks) {
        std::string mapped;
        mapped.reserve(p.text.size() * 2);
        for (char c : p.text) mapped += table[static_cast<unsigned char>(c)];
        p.text = std::move(mapped);
      }
      return chunks;
    });
  }
};

struct Metaspace : PreTokenizer {
  std::string replacement = "\xE2\x96\x81";
  enum class Scheme { Always, First, Never } scheme = Scheme::Always;
  bool split = true;
  void pre_tokenize(std::vector<Split>& splits) const override {
    resplit(splits, [&](Split& s) {
      std::string t;
      t.reserve(s.text.size() + replacement.size());
      for (char c : s.text) {
        if (c == ' ')
          t += replacement;
        else
          t += c;
      }
      // Tested after the spaces were replaced, so text with a leading space already has its marker
      // and gets no second one. Writing M for the marker, both "a b" and " a b" become "MaMb"
      // under Always.
      bool starts = t.compare(0, replacement.size(), replacement) == 0;
      if (!t.empty() && !starts &&
          (scheme == Scheme::Always || (scheme == Scheme::First && s.at_start)))
        prepend(t, replacement);
      Split whole{std::move(t), s.at_start};
      if (!split) return std::vector<Split>{std::move(whole)};
      Pattern lit;
      lit.literal = replacement;
      // Each marker opens the word after it: "MaMb" gives "Ma" and "Mb", while a doubled space
      // leaves one marker as a piece of its own.
      return cut(whole, apply_behavior(find_matches(lit, whole.text), Behavior::MergedWithNext));
    });
  }
};

struct WhitespaceSplit : PreTokenizer {
  void pre_tokenize(std::vector<Split>& splits) const override {
    resplit(splits, [&](const Split& s) {
      std::vector<std::pair<size_t, size_t>> ranges;
      // npos means that no word is open; otherwise this is the byte where the current word began.
      size_t start = std::string::npos;
      for (size_t i = 0, n = 0; i < s.text.size(); i += n) {
        bool ws = is_whitespace(next_char(s.text, i, n));
        if (ws && start != std::string::npos) {
          ranges.push_back({start, i});
          start = std::string::npos;
        } else if (!ws && start == std::string::npos) {
          start = i;
        }
      }
      // Closes a word that runs to the end of the text, which no white space has ended.
      if (start != std::string::npos) ranges.push_back({start, s.text.size()});
      return cut(s, ranges);
    });
  }
};

struct Whitespace : PreTokenizer {
  // Runs of word characters and runs of punctuation become separate words, and the white space
  // between them matches neither branch and drops out: "it's ok" gives "it", "'", "s", "ok".
  util::Regex regex{R"(\w+|[^\w\s]+)"};
  void pre_tokenize(std::vector<Split>& splits) const override {
    resplit(splits, [&](const Split& s) {
      std::vector<std::pair<size_t, size_t>> ranges;
      for (const auto& m : regex.finditer(s.text)) ranges.push_back({m.start, m.end});
      return cut(s, ranges);
    });
  }
};

struct SequencePre : PreTokenizer {
  std::vector<std::unique_ptr<PreTokenizer>> parts;
  void pre_tokenize(std::vector<Split>& splits) const override {
    for (const auto& p : parts) p->pre_tokenize(splits);
  }
};

// A value that is not a boolean counts as missing and gives the fallback instead of an error.
bool flag(const json& j, const char* key, bool fallback) {
  return j.contains(key) && j[key].is_boolean() ? j[key].get<bool>() : fallback;
}

}  // namespace

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const json& j) {
  std::string type = type_of(j, "pre-tokenizer");
  if (type == "Split") {
    auto r = std::make_unique<SplitPre>();
    r->pattern = make_pattern(j.value("pattern", json()), "Split pre-tokenizer");
    r->behavior = parse_behavior(j.value("behavior", json()), "Split pre-tokenizer");
    r->invert = flag(j, "invert", false);
    return r;
  }
  if (type == "ByteLevel") {
    auto r = std::make_unique<ByteLevel>();
    r->add_prefix_space = flag(j, "add_prefix_space", true);
    r->use_regex = flag(j, "use_regex", true);
    if (r->use_regex) r->regex.emplace(kByteLevelPattern);
    return r;
  }
  if (type == "Metaspace") {
    auto r = std::make_unique<Metaspace>();
    if (j.contains("replacement") && j["replacement"].is_string()) r->replacement = j["replacement"].get<std::string>();
    // With an empty marker the spaces would vanish and there would be nothing left to cut at.
    if (r->replacement.empty()) throw TokenizerError("the Metaspace pre-tokenizer has an empty replacement");
    if (j.contains("add_prefix_space") && j["add_prefix_space"].is_boolean())
      r->scheme = j["add_prefix_space"].get<bool>() ? Metaspace::Scheme::Always : Metaspace::Scheme::Never;
    // Read after add_prefix_space, so prepend_scheme wins when both are present.
    if (j.contains("prepend_scheme") && j["prepend_scheme"].is_string()) {
      std::string s = j["prepend_scheme"].get<std::string>();
      if (s == "always")
        r->scheme = Metaspace::Scheme::Always;
      else if (s == "first")
        r->scheme = Metaspace::Scheme::First;
      else if (s == "never")
        r->scheme = Metaspace::Scheme::Never;
      else
        throw TokenizerError("the Metaspace pre-tokenizer has an unknown prepend_scheme \"" + s + "\"");
    }
    r->split = flag(j, "split", true);
    return r;
  }
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "Sequence") {
    auto r = std::make_unique<SequencePre>();
    if (!j.contains("pretokenizers") || !j["pretokenizers"].is_array())
      throw TokenizerError("a Sequence pre-tokenizer has no list of pretokenizers");
    // Parts are built recursively, so a Sequence may hold further Sequences; the list order is the
    // order in which they run.
    for (const auto& part : j["pretokenizers"]) r->parts.push_back(make_pre_tokenizer(part));
    return r;
  }
  unsupported("pre-tokenizer", type);
}

}  // namespace reelkit::tokenizer::detail
