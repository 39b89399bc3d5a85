// Tokenizer engine for Hugging Face "tokenizer.json" files: the text models read their
// vocabularies through it. A file is parsed once into an immutable pipeline (added tokens,
// normaliser, pre-tokeniser, model, post-processor, decoder); a file naming a component this
// engine does not implement fails to load with a message naming that component.
//
// Ownership and threads: a Tokenizer owns its whole pipeline. encode, encode_batch, decode and
// the look-ups are const and safe to call from several threads at once (the word cache inside
// takes its own lock). set_truncation and set_padding change the object; call them before
// sharing it.
#pragma once

#include "reelkit/util/errors.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace reelkit::tokenizer {

// A file that cannot be read or understood, or an input the settings cannot honour.
struct TokenizerError : public Error {
 public:
  explicit TokenizerError(const std::string& message) : Error(ErrorKind::invalid, message) {}
};

// Limits that keep a hostile file from costing unbounded memory or time. A fixed padding
// length (or a multiple to pad to) above MAX_PADDED_LENGTH is refused. The Unigram pass
// considers pieces of at most MAX_UNIGRAM_PIECE_BYTES bytes (real vocabularies stay far below).
inline constexpr size_t MAX_PADDED_LENGTH = 131072;
inline constexpr size_t MAX_UNIGRAM_PIECE_BYTES = 256;

struct Encoding {
  std::vector<int64_t> ids;
  std::vector<std::string> tokens;
  std::vector<int64_t> type_ids;
  std::vector<int64_t> attention_mask;  // 1 for real tokens, 0 for padding
};

enum class Side { Left, Right };

struct Truncation {
  size_t max_length = 512;  // counts the special tokens the post-processor adds
  Side direction = Side::Right;
};

struct Padding {
  std::optional<size_t> length;  // fixed length; none pads a batch to its longest member
  Side direction = Side::Right;
  std::optional<size_t> pad_to_multiple_of;
  int64_t pad_id = 0;
  int64_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

namespace detail {
struct Pipeline;
}

class Tokenizer {
 public:
  // Throws TokenizerError naming the file and what is wrong with it.
  static Tokenizer from_file(const std::filesystem::path& path);
  static Tokenizer from_json_text(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Special tokens are those the file's post-processor adds (start and end markers). A pattern
  // of the file that cannot be applied to the text (PCRE2's match limits) throws
  // TokenizerError.
  Encoding encode(std::string_view text, bool add_special_tokens = true) const;
  // Padding without a fixed length pads every member to the longest one.
  std::vector<Encoding> encode_batch(const std::vector<std::string>& texts,
                                     bool add_special_tokens = true) const;
  std::string decode(const std::vector<int64_t>& ids, bool skip_special_tokens = true) const;

  std::optional<int64_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(int64_t id) const;
  size_t vocab_size() const;  // the model's vocabulary plus added tokens not in it

  // The file's own "truncation" and "padding" sections are in force after loading. A padding
  // above MAX_PADDED_LENGTH throws TokenizerError.
  void set_truncation(std::optional<Truncation> truncation);
  void set_padding(std::optional<Padding> padding);
  const std::optional<Truncation>& truncation() const;
  const std::optional<Padding>& padding() const;

 private:
  explicit Tokenizer(std::unique_ptr<detail::Pipeline> pipeline);
  std::vector<Encoding> encode_batch_unguarded(const std::vector<std::string>& texts, bool add_special_tokens) const;
  std::string decode_unguarded(const std::vector<int64_t>& ids, bool skip_special_tokens) const;
  std::unique_ptr<detail::Pipeline> p_;
};

// Fits ids to a model's fixed text input: keeps the first `length` ids (nothing is re-added
// after a cut); when the ids fill every place and `last_when_full` is given, the last id
// becomes it; with `pad_id` the result is padded up to exactly `length`, otherwise it stays
// at its own length.
std::vector<int64_t> fit_ids(std::vector<int64_t> ids, size_t length, std::optional<int64_t> pad_id,
                             std::optional<int64_t> last_when_full = std::nullopt);

}  // namespace reelkit::tokenizer
