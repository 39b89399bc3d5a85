// The tokenizer pipeline: added tokens are cut out first (those marked "normalized" after the
// normaliser ran, the others before), the rest is normalised and pre-tokenised stretch by stretch,
// the model turns each word into ids, then truncation, special tokens and padding follow in
// that order, so a truncation length always counts the special tokens.
#include "reelkit/tokenizer/tokenizer.h"

#include "reelkit/tokenizer/parts.h"
#include "reelkit/util/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace reelkit::tokenizer {
namespace detail {
namespace {

// Builds a Pipeline from tokenizer JSON, then encodes text to ids, decodes ids to text and answers
// vocabulary queries with it. build creates the normaliser and model before the added tokens,
// which need both, and the post-processor and padding afterwards, since their ids may name added
// tokens. The added tokens live in one vector; matchers, maps and segments refer to them by index.
// In Pipeline, encode_plain makes the ids and encode truncates and adds special tokens, while
// Tokenizer's methods pad the result and turn pattern failures into TokenizerError. Truncation and
// padding can be replaced later through their setters.
struct AddedToken {
  std::string content;  // as matched: normalised when the token is marked "normalized"
  // The text as the file spells it: what encodings and decode report, and the key for lookups by
  // content.
  std::string original;
  uint32_t id = 0;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
};

// Leftmost-longest matching of a set of literal tokens over bytes.
class Matcher {
 public:
  // Walks down the byte tree from the root, adding a node for each byte that has no branch yet.
  // Empty text is ignored; it would otherwise match everywhere with length 0.
  void add(const std::string& text, size_t token) {
    if (text.empty()) return;
    if (nodes_.empty()) nodes_.emplace_back();
    size_t at = 0;
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      auto& kids = nodes_[at].kids;
      auto it = std::lower_bound(kids.begin(), kids.end(), c, [](const auto& e, unsigned char v) { return e.first < v; });
      if (it != kids.end() && it->first == c) {
        at = it->second;
      } else {
        size_t next = nodes_.size();
        // kids refers into nodes_, so the insertion must come before emplace_back, which may move
        // all nodes and leave the reference dangling. The new node's index is known beforehand: it
        // is the current size.
        kids.insert(it, {c, next});
        nodes_.emplace_back();
        at = next;
      }
    }
    // When two tokens have the same text, the one added first keeps it.
    if (nodes_[at].token < 0) nodes_[at].token = static_cast<int64_t>(token);
    first_byte_[static_cast<unsigned char>(text[0])] = true;
  }
  bool empty() const { return nodes_.empty(); }

  // Longest token starting at pos: (token index, length), or length 0.
  std::pair<size_t, size_t> longest_at(std::string_view s, size_t pos) const {
    std::pair<size_t, size_t> best{0, 0};
    // Rejects most positions with one table lookup. It also covers a matcher with no tokens, where
    // nodes_ has no root to start from. pos must lie inside s.
    if (!first_byte_[static_cast<unsigned char>(s[pos])]) return best;
    size_t at = 0;
    for (size_t k = pos; k < s.size(); ++k) {
      auto c = static_cast<unsigned char>(s[k]);
      const auto& kids = nodes_[at].kids;
      auto it = std::lower_bound(kids.begin(), kids.end(), c, [](const auto& e, unsigned char v) { return e.first < v; });
      if (it == kids.end() || it->first != c) break;
      at = it->second;
      // Remembers the longest token so far and keeps walking. With "ab" and "abcd" stored, "abcx"
      // passes the end of "ab", goes on to "c", finds no branch for "x" and returns length 2.
      if (nodes_[at].token >= 0) best = {static_cast<size_t>(nodes_[at].token), k + 1 - pos};
    }
    return best;
  }

 private:
  // kids stays sorted by byte, as both binary searches rely on it. A token of -1 means that no
  // token ends at this node.
  struct Node {
    std::vector<std::pair<unsigned char, size_t>> kids;
    int64_t token = -1;
  };
  std::vector<Node> nodes_;
  bool first_byte_[256] = {};
};

// Either an added token, with its index set and text empty, or a plain stretch of text. at_start
// is true only for a stretch that begins where the input began.
struct Segment {
  std::optional<size_t> added;  // index into the added tokens
  std::string text;
  bool at_start = false;
};

bool is_word_char(char32_t c) { return c == '_' || u_isalnum(static_cast<UChar32>(c)); }

// Reads the character that ends just before end and stores its first byte's offset in start. It
// steps back over UTF-8 continuation bytes, those of the form 10xxxxxx. end must be above 0; the
// callers check this first.
char32_t last_char(std::string_view s, size_t end, size_t& start) {
  size_t k = end - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  start = k;
  size_t n = 0;
  return next_char(s, k, n);
}

}  // namespace

struct Pipeline {
  std::vector<AddedToken> added;
  // Both maps are filled with emplace, so for a repeated id or content the first added token stays
  // the one found.
  std::unordered_map<uint32_t, size_t> added_by_id;
  std::unordered_map<std::string, size_t> added_by_content;
  // raw_matcher runs on the text as given, normalized_matcher on the stretches left over after
  // they were normalised.
  Matcher raw_matcher, normalized_matcher;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  // Cuts s at the matcher's tokens, honouring each token's single_word, lstrip and rstrip.
  void cut(const Matcher& m, const Segment& seg, std::vector<Segment>& out) const {
    const std::string& s = seg.text;
    if (m.empty()) {
      out.push_back(seg);
      return;
    }
    // start_offset is the end of the last token cut out, so the text from there on has not been
    // emitted yet; pos is where the search continues and may be further ahead.
    size_t start_offset = 0, pos = 0;
    while (pos < s.size()) {
      auto [index, len] = m.longest_at(s, pos);
      if (len == 0) {
        ++pos;
        continue;
      }
      const AddedToken& tok = added[index];
      size_t start = pos, stop = pos + len;
      // Set before the single_word test, so a rejected match is stepped over whole and stays part
      // of the surrounding text.
      pos = stop;
      // Both neighbours must be non-word characters or the edge of the stretch. With "cat" as such
      // a token, "concat cat" skips the match at byte 3, which follows "n", and accepts the one at
      // byte 7.
      if (tok.single_word) {
        size_t ignored = 0, n = 0;
        bool start_space = start == 0 || !is_word_char(last_char(s, start, ignored));
        bool stop_space = stop == s.size() || !is_word_char(next_char(s, stop, n));
        if (!start_space || !stop_space) continue;
      }
      // The token swallows white space on its left, but goes back no further than start_offset, as
      // the bytes before that already belong to an earlier token.
      if (tok.lstrip) {
        size_t k = start;
        while (k > start_offset) {
          size_t before = 0;
          if (!is_whitespace(last_char(s, k, before))) break;
          k = before;
        }
        start = std::max(k, start_offset);
      }
      if (tok.rstrip) {
        size_t n = 0;
        while (stop < s.size() && is_whitespace(next_char(s, stop, n))) stop += n;
        // The search must resume after the swallowed white space, or a token starting within it
        // could be cut out a second time.
        pos = stop;
      }
      if (start > start_offset)
        out.push_back({std::nullopt, s.substr(start_offset, start - start_offset), seg.at_start && start_offset == 0});
      // The index alone identifies the token; the white space it swallowed is not kept.
      out.push_back({index, std::string(), false});
      start_offset = stop;
    }
    // Emits the rest after the last token. An empty input still yields one empty segment, which
    // encode_plain passes over later.
    if (start_offset < s.size() || s.empty())
      out.push_back({std::nullopt, s.substr(start_offset), seg.at_start && start_offset == 0});
  }

  Encoding encode_plain(std::string_view input) const {
    // The character-wise steps that follow expect UTF-8, so invalid input is converted first and
    // valid input is copied unchanged.
    std::string text = util::is_valid_utf8(input) ? std::string(input) : utf8_lossy(input);
    std::vector<Segment> raw;
    cut(raw_matcher, Segment{std::nullopt, std::move(text), true}, raw);
    std::vector<Segment> segments;
    for (auto& seg : raw) {
      if (seg.added) {
        segments.push_back(std::move(seg));
        continue;
      }
      // Runs on each stretch separately, so the normaliser does not see the tokens that
      // raw_matcher cut out and cannot alter them.
      if (normalizer) normalizer->normalize(seg.text);
      cut(normalized_matcher, seg, segments);
    }
    Encoding e;
    std::vector<Token> tokens;
    std::vector<Split> words;
    for (const auto& seg : segments) {
      tokens.clear();
      if (seg.added) {
        const AddedToken& tok = added[*seg.added];
        // Reports the original spelling, even when the match was made on the normalised one.
        tokens.push_back({tok.id, tok.original});
      } else {
        // The normaliser may have removed all of the stretch.
        if (seg.text.empty()) continue;
        words.assign(1, Split{seg.text, seg.at_start});
        if (pre_tokenizer) pre_tokenizer->pre_tokenize(words);
        for (const auto& w : words) model->tokenize(w.text, tokens);
      }
      for (auto& t : tokens) {
        e.ids.push_back(t.id);
        e.tokens.push_back(std::move(t.value));
      }
    }
    // One entry per id, so the four vectors start out equally long; trim and pad treat them alike
    // to keep them so.
    e.type_ids.assign(e.ids.size(), 0);
    e.attention_mask.assign(e.ids.size(), 1);
    return e;
  }

  size_t special_count(bool add_special) const { return add_special && post_processor ? post_processor->added_tokens() : 0; }

  Encoding encode(std::string_view input, bool add_special) const {
    Encoding e = encode_plain(input);
    if (truncation) {
      // The subtraction is unsigned and must not wrap. build and set_truncation hold max_length at
      // or above special_count(true), and without special tokens the count is 0.
      size_t room = truncation->max_length - special_count(add_special);
      if (e.ids.size() > room) {
        // With max_length 8, two special tokens and 10 ids, room is 6 and drop is 4: Right keeps
        // the first 6 ids, Left the last 6.
        size_t drop = e.ids.size() - room;
        auto trim = [&](auto& v) {
          if (truncation->direction == Side::Right)
            v.resize(room);
          else
            v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(drop));
        };
        trim(e.ids);
        trim(e.tokens);
        trim(e.type_ids);
        trim(e.attention_mask);
      }
    }
    // Comes after trimming so that the special tokens are not the ones cut off.
    if (add_special && post_processor) post_processor->process(e);
    return e;
  }

  // Fills up to target and never shortens. padding must be set, which the callers check before
  // calling.
  void pad(Encoding& e, size_t target) const {
    if (e.ids.size() >= target) return;
    size_t n = target - e.ids.size();
    // The value is converted to the vector's element type, so one lambda serves ids, strings, type
    // ids and mask.
    auto grow = [&](auto& v, auto value) {
      using T = typename std::decay_t<decltype(v)>::value_type;
      if (padding->direction == Side::Right)
        v.insert(v.end(), n, T(value));
      else
        v.insert(v.begin(), n, T(value));
    };
    grow(e.ids, padding->pad_id);
    grow(e.tokens, padding->pad_token);
    grow(e.type_ids, padding->pad_type_id);
    // A mask of 0 sets padding apart from real tokens, which encode_plain marks with 1.
    grow(e.attention_mask, int64_t{0});
  }

  // A fixed length takes the place of longest. The result is then rounded up: 10 with a multiple
  // of 8 gives (10 + 7) / 8 * 8 = 16, and 16 stays 16. A multiple of 0 is ignored, which also
  // avoids dividing by it.
  size_t pad_target(size_t longest) const {
    size_t target = padding->length.value_or(longest);
    if (padding->pad_to_multiple_of && *padding->pad_to_multiple_of > 0) {
      size_t m = *padding->pad_to_multiple_of;
      target = (target + m - 1) / m * m;
    }
    return target;
  }
};

namespace {

// The JSON library keeps unsigned and signed integers apart, and is_number_integer accepts both,
// hence the extra test in the second branch. An unsigned value above INT64_MAX throws instead of
// turning negative, and so does a fraction such as 1.5.
int64_t whole(const json& v, const char* key, const char* what) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(v.get<uint64_t>());
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  throw TokenizerError(std::string("the ") + what + "'s \"" + key + "\" is not a whole number");
}

void need_object(const json& j, const char* what) {
  if (!j.is_object()) throw TokenizerError(std::string("the ") + what + " is not a JSON object");
}

}  // namespace

// A missing key and an explicit null both give the fallback; a value of the wrong kind throws.
int64_t whole_number(const json& j, const char* key, int64_t fallback, const char* what) {
  need_object(j, what);
  const auto it = j.find(key);
  return it == j.end() || it->is_null() ? fallback : whole(*it, key, what);
}

// A missing or null list comes back empty, while a single bad element rejects the whole list.
std::vector<int64_t> whole_numbers(const json& j, const char* key, const char* what) {
  need_object(j, what);
  std::vector<int64_t> out;
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) throw TokenizerError(std::string("the ") + what + "'s \"" + key + "\" is not a list");
  for (const json& v : *it) out.push_back(whole(v, key, what));
  return out;
}

int64_t token_id(const json& j, const char* key, int64_t fallback, const char* what, const KnownId& known) {
  const int64_t id = whole_number(j, key, fallback, what);
  const auto it = j.find(key);
  // Only an id written in the file is checked; the caller's fallback is returned as it is.
  if (it != j.end() && !it->is_null() && !known(id))
    throw TokenizerError(std::string("the ") + what + "'s \"" + key + "\" " + std::to_string(id) +
                         " is not the id of a token in its vocabulary");
  return id;
}

std::vector<int64_t> token_ids(const json& j, const char* key, const char* what, const KnownId& known) {
  std::vector<int64_t> ids = whole_numbers(j, key, what);
  for (int64_t id : ids)
    if (!known(id))
      throw TokenizerError(std::string("the ") + what + "'s \"" + key + "\" holds " + std::to_string(id) +
                           ", which is not the id of a token in its vocabulary");
  return ids;
}

int64_t type_id(const json& j, const char* key, int64_t fallback, const char* what) {
  const int64_t id = whole_number(j, key, fallback, what);
  // Type ids name no vocabulary entry, so only their 32-bit range is checked, and that includes
  // the fallback.
  if (id < 0 || id > int64_t(UINT32_MAX))
    throw TokenizerError(std::string("the ") + what + "'s \"" + key + "\" " + std::to_string(id) +
                         " is outside 0 to " + std::to_string(UINT32_MAX));
  return id;
}

namespace {

Side parse_side(const json& j, const char* what) {
  std::string s = j.is_string() ? j.get<std::string>() : "Right";
  if (s == "Right") return Side::Right;
  if (s == "Left") return Side::Left;
  throw TokenizerError(std::string("the ") + what + " direction \"" + s + "\" is unknown");
}

std::optional<Truncation> parse_truncation(const json& j) {
  if (j.is_null()) return std::nullopt;
  Truncation t;
  // A negative number fails here too, because the JSON library stores it as signed.
  if (!j.contains("max_length") || !j["max_length"].is_number_unsigned())
    throw TokenizerError("the truncation section has no max_length");
  t.max_length = j["max_length"].get<size_t>();
  t.direction = parse_side(j.value("direction", json("Right")), "truncation");
  return t;
}

// Bounds the two numbers pad_target works from, so a small text cannot be blown up without limit.
// The file's padding section and set_padding both go through it.
void check_padding(const Padding& p) {
  if (p.length && *p.length > MAX_PADDED_LENGTH)
    throw TokenizerError("the padding length " + std::to_string(*p.length) + " is above the limit of " +
                         std::to_string(MAX_PADDED_LENGTH) + " tokens");
  if (p.pad_to_multiple_of && *p.pad_to_multiple_of > MAX_PADDED_LENGTH)
    throw TokenizerError("padding to a multiple of " + std::to_string(*p.pad_to_multiple_of) +
                         " is above the limit of " + std::to_string(MAX_PADDED_LENGTH) + " tokens");
}

std::optional<Padding> parse_padding(const json& j, const KnownId& known) {
  if (j.is_null()) return std::nullopt;
  Padding p;
  // value returns a temporary; binding it to a const reference keeps it alive to the end of the
  // function.
  const json& strategy = j.value("strategy", json("BatchLongest"));
  // {"Fixed": 128} sets the length to 128. For BatchLongest the length stays unset, and pad_target
  // then uses the longest encoding. The contains test must come first, as indexing a const object
  // needs the key to exist.
  if (strategy.is_object() && strategy.contains("Fixed") && strategy["Fixed"].is_number_unsigned())
    p.length = strategy["Fixed"].get<size_t>();
  else if (!(strategy.is_string() && strategy.get<std::string>() == "BatchLongest"))
    throw TokenizerError("the padding strategy is neither BatchLongest nor Fixed");
  p.direction = parse_side(j.value("direction", json("Right")), "padding");
  if (j.contains("pad_to_multiple_of") && j["pad_to_multiple_of"].is_number_unsigned())
    p.pad_to_multiple_of = j["pad_to_multiple_of"].get<size_t>();
  p.pad_id = token_id(j, "pad_id", 0, "padding", known);
  p.pad_type_id = type_id(j, "pad_type_id", 0, "padding");
  p.pad_token = j.value("pad_token", std::string("[PAD]"));
  check_padding(p);
  return p;
}

bool flag(const json& j, const char* key, bool fallback) {
  return j.contains(key) && j[key].is_boolean() ? j[key].get<bool>() : fallback;
}

std::unique_ptr<Pipeline> build(const json& root, ModelTables tables) {
  if (!root.is_object()) throw TokenizerError("it is not a JSON object");
  auto p = std::make_unique<Pipeline>();
  // Returns a shared null for a missing key, so the code below treats missing and null sections
  // alike.
  auto section = [&](const char* key) -> const json& {
    static const json null_json;
    auto it = root.find(key);
    return it == root.end() ? null_json : *it;
  };
  if (!section("normalizer").is_null()) p->normalizer = make_normalizer(section("normalizer"));
  if (!section("pre_tokenizer").is_null()) p->pre_tokenizer = make_pre_tokenizer(section("pre_tokenizer"));
  if (section("model").is_null()) throw TokenizerError("it has no model");
  p->model = make_model(section("model"), std::move(tables));
  if (!section("decoder").is_null()) p->decoder = make_decoder(section("decoder"));

  const json& added = section("added_tokens");
  if (!added.is_null() && !added.is_array()) throw TokenizerError("its added_tokens are not a list");
  if (added.is_array()) {
    // Added tokens the model lacks take the ids after the model's, one each: an id past them
    // names no row of the model's embedding table (a damaged or hostile file's 900000 in a
    // vocabulary of a few thousand), and the model would fail on the first text holding it.
    uint64_t beyond_model = 0;
    // Keeps a content listed twice from raising the limit twice.
    std::unordered_set<std::string> counted;
    // Malformed entries are merely passed over here; the second loop throws on them.
    for (const auto& a : added)
      if (a.is_object() && a.contains("content") && a["content"].is_string()) {
        const auto& content = a["content"].get_ref<const std::string&>();
        if (!p->model->token_to_id(content) && counted.insert(content).second) ++beyond_model;
      }
    // If the model's ids end at 1000 and it lacks two of the added tokens, id_end is 1002: such a
    // token may have the id 1001, but 1002 is refused.
    const uint64_t id_end = p->model->id_end() + beyond_model;
    for (const auto& a : added) {
      if (!a.is_object() || !a.contains("content") || !a["content"].is_string() || !a.contains("id") ||
          !a["id"].is_number_unsigned())
        throw TokenizerError("an added token has no content or id");
      AddedToken t;
      t.original = a["content"].get<std::string>();
      t.content = t.original;
      // Ids are 32 bits wide, as the vocabulary's: a larger one would wrap to another token's.
      if (a["id"].get<uint64_t>() > UINT32_MAX)
        throw TokenizerError("the added token \"" + t.original + "\" has no valid id");
      t.id = static_cast<uint32_t>(a["id"].get<uint64_t>());
      if (!p->model->token_to_id(t.original) && t.id >= id_end)
        throw TokenizerError("the added token \"" + t.original + "\" has the id " + std::to_string(t.id) +
                             ", past its vocabulary (ids 0 to " + std::to_string(id_end - 1) +
                             " with the added tokens)");
      t.special = flag(a, "special", false);
      t.single_word = flag(a, "single_word", false);
      t.lstrip = flag(a, "lstrip", false);
      t.rstrip = flag(a, "rstrip", false);
      // Without an explicit value, special tokens are matched in the raw text and others in the
      // normalised text, so special has to be read first.
      t.normalized = flag(a, "normalized", !t.special);
      // For a token the model already has, the model's id replaces the one in the file.
      if (auto existing = p->model->token_to_id(t.original)) t.id = *existing;
      // normalized_matcher searches normalised text, so the token must go through the same
      // normaliser before it is added, or the two spellings might not meet.
      if (t.normalized && p->normalizer) p->normalizer->normalize(t.content);
      size_t index = p->added.size();
      p->added_by_id.emplace(t.id, index);
      p->added_by_content.emplace(t.original, index);
      (t.normalized ? p->normalized_matcher : p->raw_matcher).add(t.content, index);
      p->added.push_back(std::move(t));
    }
  }
  // The ids the post-processor and the padding put in front of the model must name tokens,
  // the added ones among them, so these come after the added tokens.
  const Pipeline& known = *p;
  const KnownId is_token = [&known](int64_t id) {
    if (id < 0 || id > int64_t(UINT32_MAX)) return false;
    const auto u = static_cast<uint32_t>(id);
    return known.added_by_id.count(u) != 0 || known.model->id_to_token(u).has_value();
  };
  if (!section("post_processor").is_null())
    p->post_processor = make_post_processor(section("post_processor"), is_token);
  p->truncation = parse_truncation(section("truncation"));
  p->padding = parse_padding(section("padding"), is_token);
  // Establishes what encode's subtraction relies on. It needs the post-processor in place, since
  // special_count asks it. Equal values pass and leave no room for text.
  if (p->truncation && p->truncation->max_length < p->special_count(true))
    throw TokenizerError("its truncation length is shorter than the special tokens it adds");
  return p;
}

}  // namespace
}  // namespace tokenizer_detail

namespace {

// Strips white space and U+FEFF from both ends, a whole character at a time; text made only of
// these becomes empty.
std::string trim(const std::string& s) {
  using detail::is_whitespace;
  using detail::next_char;
  auto blank = [](char32_t c) { return c == 0xFEFF || is_whitespace(c); };
  size_t begin = 0, end = s.size(), n = 0;
  while (begin < end && blank(next_char(s, begin, n))) begin += n;
  while (end > begin) {
    // Finds the first byte of the last character, so that end moves by whole characters and cannot
    // split one.
    size_t k = end - 1;
    while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    if (!blank(next_char(s, k, n))) break;
    end = k;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

using detail::json;
using detail::Pipeline;

// The special members are defined here because Pipeline is complete only from its definition
// above, and destroying one through a unique_ptr needs the full type.
Tokenizer::Tokenizer(std::unique_ptr<Pipeline> pipeline) : p_(std::move(pipeline)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::from_json_text(std::string_view json_text) {
  try {
    detail::ModelTables tables;
    // Parsing also fills tables, which build then hands to the model, so it must run first.
    json root = detail::parse_file_text(json_text, tables);
    return Tokenizer(detail::build(root, std::move(tables)));
  } catch (const TokenizerError& e) {
    // The inner messages are sentence fragments that this line completes: "it has no model"
    // becomes "The tokenizer file cannot be used: it has no model."
    throw TokenizerError(std::string("The tokenizer file cannot be used: ") + e.what() + ".");
  } catch (const json::exception& e) {
    throw TokenizerError(std::string("The tokenizer file has a field of the wrong kind: ") + e.what());
  }
}

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  // Binary mode hands the bytes over without line-ending translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizerError("The tokenizer file " + path.string() + " cannot be read; download the model again.");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = std::move(buffer).str();
  try {
    return from_json_text(text);
  } catch (const TokenizerError& e) {
    // Puts the path in front, since from_json_text knows only the text.
    throw TokenizerError(path.string() + ": " + e.what());
  }
}

namespace {
// A file's split or replace pattern can be catastrophic on some text: PCRE2 then stops at its
// match limits. That is the file's fault, reported like any other unusable file.
template <typename F>
auto patterns_guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const util::RegexError& e) {
    throw TokenizerError(std::string("A pattern of the tokenizer file cannot be applied to this text: ") + e.what());
  }
}
}  // namespace

Encoding Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return patterns_guarded([&] {
    Encoding e = p_->encode(text, add_special_tokens);
    // A single text is its own longest, so without a fixed length only pad_to_multiple_of can
    // lengthen it: 10 ids with a multiple of 8 become 16.
    if (p_->padding) p_->pad(e, p_->pad_target(e.ids.size()));
    return e;
  });
}

std::vector<Encoding> Tokenizer::encode_batch(const std::vector<std::string>& texts, bool add_special_tokens) const {
  return patterns_guarded([&] { return encode_batch_unguarded(texts, add_special_tokens); });
}

std::vector<Encoding> Tokenizer::encode_batch_unguarded(const std::vector<std::string>& texts,
                                                        bool add_special_tokens) const {
  // Results keep the order of the texts. Padding needs a second pass, because the target depends
  // on the longest encoding of the batch, special tokens included.
  std::vector<Encoding> out;
  out.reserve(texts.size());
  size_t longest = 0;
  for (const auto& t : texts) {
    out.push_back(p_->encode(t, add_special_tokens));
    longest = std::max(longest, out.back().ids.size());
  }
  if (p_->padding) {
    size_t target = p_->pad_target(longest);
    for (auto& e : out) p_->pad(e, target);
  }
  return out;
}

std::string Tokenizer::decode(const std::vector<int64_t>& ids, bool skip_special_tokens) const {
  return patterns_guarded([&] { return decode_unguarded(ids, skip_special_tokens); });
}

std::string Tokenizer::decode_unguarded(const std::vector<int64_t>& ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (int64_t id : ids) {
    // Ids that cannot be 32-bit are skipped, since the cast below would turn them into some other
    // token's id. Ids that name no token are skipped as well, so decode does not fail on them.
    if (id < 0 || id > UINT32_MAX) continue;
    auto u = static_cast<uint32_t>(id);
    std::optional<std::string> token;
    if (auto it = p_->added_by_id.find(u); it != p_->added_by_id.end())
      token = p_->added[it->second].original;
    else
      token = p_->model->id_to_token(u);
    if (!token) continue;
    if (skip_special_tokens) {
      // Looked up by text, so a token counts as special whenever its text is that of a special
      // added token, whichever table it came from.
      auto it = p_->added_by_content.find(*token);
      if (it != p_->added_by_content.end() && p_->added[it->second].special) continue;
    }
    tokens.push_back(std::move(*token));
  }
  // With no decoder the tokens are joined by single spaces, just as they are spelled.
  if (!p_->decoder) {
    std::string out;
    for (size_t k = 0; k < tokens.size(); ++k) {
      if (k) out += ' ';
      out += tokens[k];
    }
    return out;
  }
  // Rewrites the token list in place; the pieces are then joined without separators, so any spaces
  // must come from the decoder.
  p_->decoder->decode_chain(tokens);
  std::string out;
  for (const auto& t : tokens) out += t;
  // Files whose words end in a marker ("</w>") keep it through a byte-level decoder; readers of
  // such models have always turned the markers into spaces and trimmed the ends (white space
  // and byte-order marks, as the reference does).
  if (std::string suffix = p_->model->word_end_suffix(); !suffix.empty() && out.find(suffix) != std::string::npos) {
    // The suffix is set as a literal so that its characters have no pattern meaning.
    // "new</w>car</w>" becomes "new car ", and trim drops the last space. Text without the suffix
    // does not get here and keeps its outer white space.
    detail::Pattern lit;
    lit.literal = suffix;
    out = trim(detail::replace_all(lit, out, " "));
  }
  return out;
}

std::optional<int64_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens are asked first, by their original spelling, and the model only when none
  // matches.
  if (auto it = p_->added_by_content.find(std::string(token)); it != p_->added_by_content.end())
    return p_->added[it->second].id;
  if (auto id = p_->model->token_to_id(token)) return *id;
  return std::nullopt;
}

std::optional<std::string> Tokenizer::id_to_token(int64_t id) const {
  // The range test must precede the cast, which would otherwise wrap a large or negative id onto a
  // valid one.
  if (id < 0 || id > UINT32_MAX) return std::nullopt;
  auto u = static_cast<uint32_t>(id);
  if (auto it = p_->added_by_id.find(u); it != p_->added_by_id.end()) return p_->added[it->second].original;
  return p_->model->id_to_token(u);
}

// Added tokens that the model also holds are not counted twice: a model of 1000 with three added
// tokens, one of them its own, gives 1002.
size_t Tokenizer::vocab_size() const {
  size_t extra = 0;
  for (const auto& a : p_->added)
    if (!p_->model->token_to_id(a.original)) ++extra;
  return p_->model->vocab_size() + extra;
}

// Checked against special_count(true) whatever later calls ask for, because each encode chooses
// anew whether to add special tokens. A rejected length throws before the assignment, so the old
// setting stays; nullopt turns truncation off.
void Tokenizer::set_truncation(std::optional<Truncation> truncation) {
  if (truncation && truncation->max_length < p_->special_count(true))
    throw TokenizerError("A truncation length of " + std::to_string(truncation->max_length) +
                         " leaves no room for the special tokens this tokenizer adds; use at least " +
                         std::to_string(p_->special_count(true)) + ".");
  p_->truncation = std::move(truncation);
}

void Tokenizer::set_padding(std::optional<Padding> padding) {
  // Throws before anything is stored, so the previous padding survives a refused one.
  if (padding) detail::check_padding(*padding);
  p_->padding = std::move(padding);
}
// Hands out a reference into the pipeline: a later set_truncation shows through it, and it must
// not outlive the Tokenizer.
const std::optional<Truncation>& Tokenizer::truncation() const { return p_->truncation; }
const std::optional<Padding>& Tokenizer::padding() const { return p_->padding; }

// Cuts ids to length, then optionally marks the end and pads. Length 4 with last_when_full 9 turns
// 1 2 3 4 5 6 into 1 2 3 9; with pad_id 0, 1 2 becomes 1 2 0 0. Without pad_id a short list stays
// short.
std::vector<int64_t> fit_ids(std::vector<int64_t> ids, size_t length, std::optional<int64_t> pad_id,
                             std::optional<int64_t> last_when_full) {
  if (ids.size() > length) ids.resize(length);
  // Must come before the padding, which makes every list full and would let the last pad be
  // overwritten. A list of exactly length ids has its last one replaced too, and the length test
  // keeps back() away from an empty list.
  if (last_when_full && length > 0 && ids.size() == length) ids.back() = *last_when_full;
  if (pad_id) ids.resize(length, *pad_id);
  return ids;
}

}  // namespace reelkit::tokenizer
