// Internal to the tokenizer engine: the component interfaces its files share and the factories
// that build each component from its JSON description. Components are immutable after
// construction; the only mutable state (the word cache of the BPE model) has its own lock.
#pragma once

#include "reelkit/tokenizer/tokenizer.h"
#include "reelkit/util/text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelkit::tokenizer::detail {

using json = nlohmann::json;

// One stretch of text on its way to the model. at_start marks the stretch that begins the
// whole input; a "first"-scheme prefix goes only there.
struct Split {
  std::string text;
  bool at_start = false;
};

struct Token {
  uint32_t id = 0;
  std::string value;
};

struct Normalizer {
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& s) const = 0;
};

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  virtual void pre_tokenize(std::vector<Split>& splits) const = 0;
};

struct Model {
  virtual ~Model() = default;
  virtual void tokenize(std::string_view word, std::vector<Token>& out) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string> id_to_token(uint32_t id) const = 0;
  virtual size_t vocab_size() const = 0;
  // One past the largest id the model's vocabulary holds (0 when it holds none); its ids may
  // have gaps below it.
  virtual uint64_t id_end() const = 0;
  virtual std::string word_end_suffix() const { return {}; }
};

struct PostProcessor {
  virtual ~PostProcessor() = default;
  virtual size_t added_tokens() const = 0;
  virtual void process(Encoding& e) const = 0;  // only called when special tokens are wanted
};

struct Decoder {
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

// The model's large tables, read straight from the file's text instead of into JSON values
// (a 30 MB file would otherwise spend most of its load time building and freeing them).
struct ModelTables {
  enum class Vocab { Absent, Map, List } vocab = Vocab::Absent;
  std::vector<std::pair<std::string, uint32_t>> vocab_map;  // BPE and WordPiece: token -> id
  std::vector<std::pair<std::string, double>> vocab_list;   // Unigram: [token, score] in id order
  bool has_merges = false;
  std::vector<std::pair<std::string, std::string>> merges;  // in rank order
};

// Parses a tokenizer file: the JSON tree of everything but the model's "vocab" and "merges",
// which go to tables. Throws TokenizerError on malformed JSON.
json parse_file_text(std::string_view text, ModelTables& tables);

// Factories: throw TokenizerError naming an unknown or malformed component.
// The whole number at `key` of the object `j` (part of `what`), `fallback` when it has none. A
// number with a fraction or past 64 bits, or a value of another kind, is refused: converting
// such a number to an integer is undefined, and a file holding one is damaged.
int64_t whole_number(const json& j, const char* key, int64_t fallback, const char* what);
// The same for a list of whole numbers, empty when there is none.
std::vector<int64_t> whole_numbers(const json& j, const char* key, const char* what);
// Whether a number names a token of the tokenizer: one of the model's vocabulary or an added
// token. The ids a file puts in the model's input (a padding id, a post-processor's special
// tokens) must: a negative or unknown one would index past the model's table of tokens.
using KnownId = std::function<bool(int64_t)>;
// The token id at `key` of `j` (part of `what`), `fallback` when it has none; refused, naming
// the number, when it is not a whole number or names no token.
int64_t token_id(const json& j, const char* key, int64_t fallback, const char* what, const KnownId& known);
// The same for a list of token ids, empty when there is none.
std::vector<int64_t> token_ids(const json& j, const char* key, const char* what, const KnownId& known);
// A token type id (the segment a token belongs to) at `key` of `j`: a whole number from 0 to
// 2^32 - 1, as the vocabulary's ids are; `fallback` when it has none.
int64_t type_id(const json& j, const char* key, int64_t fallback, const char* what);

std::unique_ptr<Normalizer> make_normalizer(const json& j);
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const json& j);
std::unique_ptr<Model> make_model(const json& j, ModelTables tables);
std::unique_ptr<PostProcessor> make_post_processor(const json& j, const KnownId& known);
std::unique_ptr<Decoder> make_decoder(const json& j);

// Shared text helpers (UTF-8 in, UTF-8 out).
// Code point at s[i]; n receives its length in bytes. Invalid bytes read as U+FFFD of length 1.
char32_t next_char(std::string_view s, size_t i, size_t& n);
using util::append_utf8;
void prepend(std::string& s, std::string_view prefix);
bool is_whitespace(char32_t c);  // the Unicode White_Space property
// Lossy UTF-8 repair: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The 256 printable stand-ins byte-level files use for raw bytes.
const std::vector<std::string>& byte_to_unicode();
// "String"/"Regex" pattern objects; a String pattern is matched literally.
struct Pattern {
  std::optional<std::string> literal;
  std::optional<util::Regex> regex;
};
std::shared_ptr<const Pattern> make_pattern(const json& j, const char* component);
// Spans of [start, end) byte offsets; second is true for a match.
std::vector<std::pair<std::pair<size_t, size_t>, bool>> find_matches(const Pattern& p, std::string_view s);
std::string replace_all(const Pattern& p, std::string_view s, std::string_view content);

std::string type_of(const json& j, const char* what);
[[noreturn]] void unsupported(const char* what, const std::string& type);

}  // namespace reelkit::tokenizer::detail
