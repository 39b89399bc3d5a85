// tokenizer.json files: loading, then encoding and decoding a short text with the result. The
// input is the file, then a NUL byte and the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "reelkit/tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view file = input.substr(0, nul);
  std::string text = nul == std::string_view::npos ? "Hello world, 123!" : std::string(input.substr(nul + 1));
  try {
    auto tok = reelkit::tokenizer::Tokenizer::from_json_text(file);
    auto encoding = tok.encode(text);
    (void)tok.decode(encoding.ids);
    (void)tok.encode_batch({text, "a"});
  } catch (const reelkit::tokenizer::TokenizerError&) {
  }
  return 0;
}
