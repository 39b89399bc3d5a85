// Normalisers of the tokenizer engine and the text helpers its components share.
//
// The precompiled character map the SPM library's: a little-endian u32 giving the byte size of
// a double-array trie, the trie's 32-bit units, then NUL-terminated replacement texts that the
// trie's values point into. Files written for the reference tokenizers apply it grapheme by
// grapheme, taking the shortest matching prefix of a short grapheme as a replacement for the
// whole grapheme, and falling back to code point by code point; the outputs of existing models
// depend on exactly that, so it is kept as is.
#include "reelkit/tokenizer/parts.h"

#include "reelkit/util/crypto.h"
#include "reelkit/util/text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <mutex>

namespace reelkit::tokenizer::detail {

// Decodes strictly: a sequence that is truncated, overlong, a surrogate or above U+10FFFF falls
// through to the last two lines, so n is at least 1 and loops that advance by n always end. The
// caller must keep i below s.size(), since s[i] is read unchecked.
char32_t next_char(std::string_view s, size_t i, size_t& n) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b < 0x80) {
    n = 1;
    return b;
  }
  // Lead bytes C0 and C1 could only start overlong forms of ASCII, so the range begins at C2. For
  // example C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  if (b >= 0xC2 && b < 0xE0 && cont(1)) {
    n = 2;
    return ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  }
  if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
    char32_t c = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    // The lead byte alone cannot rule out overlong forms or surrogates here: E0 80 80 decodes to 0
    // and ED A0 80 to 0xD800, and both must end up as U+FFFD of length 1.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      n = 3;
      return c;
    }
  }
  if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
    char32_t c = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      n = 4;
      return c;
    }
  }
  n = 1;
  return 0xFFFD;
}


// The result is built apart and moved in last, so prefix may even be a view into s.
void prepend(std::string& s, std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + s.size());
  out.append(prefix);
  out.append(s);
  s = std::move(out);
}

// The ASCII branch lists the White_Space characters below 0x80, which spares them the ICU property
// lookup.
bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string utf8_lossy(std::string_view s) { return util::utf8_replace(s); }

// Bytes in the three printable ranges stand for the code point of the same number; the others take
// U+0100 upwards in byte order. So 'A' stays 'A', byte 0x00 becomes U+0100 and the space, the 33rd
// byte to be moved, becomes U+0120. The numbering depends on visiting the bytes in ascending
// order. The table is built once, on first use.
const std::vector<std::string>& byte_to_unicode() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      append_utf8(t[static_cast<size_t>(b)], c);
    }
    return t;
  }();
  return table;
}

// Sets exactly one of literal and regex, which find_matches relies on. A null or non-object j ends
// in the last branch and throws. Each key is tested with contains first because operator[] on a
// const json needs the key to exist.
std::shared_ptr<const Pattern> make_pattern(const json& j, const char* component) {
  auto p = std::make_shared<Pattern>();
  if (j.is_object() && j.contains("String") && j["String"].is_string()) {
    p->literal = j["String"].get<std::string>();
  } else if (j.is_object() && j.contains("Regex") && j["Regex"].is_string()) {
    try {
      p->regex.emplace(j["Regex"].get<std::string>());
    } catch (const std::exception& e) {
      throw TokenizerError(std::string("the ") + component + " pattern cannot be compiled: " + e.what());
    }
  } else {
    throw TokenizerError(std::string("the ") + component + " has no String or Regex pattern");
  }
  return p;
}

// The spans come out in text order and cover s without gaps, so joining them gives s back. Literal
// "ab" in "xabab" yields [0,1) unmatched, [1,3) matched and [3,5) matched. An unmatched span is
// never empty, and an empty s searched for a literal yields no spans.
std::vector<std::pair<std::pair<size_t, size_t>, bool>> find_matches(const Pattern& p, std::string_view s) {
  std::vector<std::pair<std::pair<size_t, size_t>, bool>> out;
  size_t prev = 0;
  auto add = [&](size_t start, size_t end) {
    if (prev != start) out.push_back({{prev, start}, false});
    out.push_back({{start, end}, true});
    prev = end;
  };
  if (p.literal) {
    const std::string& lit = *p.literal;
    // An empty literal is found at every position without moving pos forward, so the loop would
    // never end; it counts as matching nothing instead.
    if (!lit.empty()) {
      size_t pos = 0;
      while ((pos = s.find(lit, pos)) != std::string_view::npos) {
        add(pos, pos + lit.size());
        // Searching resumes after the match, so matches do not overlap: "aa" in "aaa" matches only
        // [0,2).
        pos += lit.size();
      }
    }
  } else {
    for (const auto& m : p.regex->finditer(s)) add(m.start, m.end);
  }
  if (prev != s.size()) out.push_back({{prev, s.size()}, false});
  return out;
}

// The content is inserted verbatim for a regex too; group references in it are not expanded.
std::string replace_all(const Pattern& p, std::string_view s, std::string_view content) {
  std::string out;
  out.reserve(s.size());
  for (const auto& [span, matched] : find_matches(p, s)) {
    if (matched)
      out.append(content);
    else
      out.append(s.substr(span.first, span.second - span.first));
  }
  return out;
}

std::string type_of(const json& j, const char* what) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
    throw TokenizerError(std::string("a ") + what + " has no type");
  return j["type"].get<std::string>();
}

void unsupported(const char* what, const std::string& type) {
  throw TokenizerError(std::string("the ") + what + " \"" + type + "\" is not supported by this tokenizer engine");
}

namespace {

// A key holding null counts as absent and gives the fallback.
template <typename T>
T get_or(const json& j, const char* key, T fallback) {
  if (!j.contains(key) || j[key].is_null()) return fallback;
  return j[key].get<T>();
}

struct UnicodeNormalizer : Normalizer {
  std::string (*fn)(std::string_view);
  explicit UnicodeNormalizer(std::string (*f)(std::string_view)) : fn(f) {}
  void normalize(std::string& s) const override { s = fn(s); }
};

// Per code point: the conditional rules (final sigma, Turkish, Lithuanian) do not apply.
struct Lowercase : Normalizer {
  void normalize(std::string& s) const override {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0, n = 0; i < s.size(); i += n) {
      char32_t c = next_char(s, i, n);
      if (c < 0x80) {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      } else if (c == 0x130) {
        // u_tolower maps one code point to one, but the full lowercase of U+0130 is two: "i" and
        // the combining dot above U+0307, whose UTF-8 bytes are CC 87.
        out += "i\xCC\x87";
      } else {
        // An invalid byte was read as U+FFFD, so it is written out as that character's three bytes
        // rather than copied.
        append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
      }
    }
    s = std::move(out);
  }
};

struct Strip : Normalizer {
  bool left, right;
  Strip(bool l, bool r) : left(l), right(r) {}
  void normalize(std::string& s) const override {
    size_t begin = 0, end = s.size();
    if (left) {
      // The condition's call to next_char sets n, which the increment then uses to step over the
      // whole character.
      for (size_t n = 0; begin < end && is_whitespace(next_char(s, begin, n)); begin += n) {
      }
    }
    if (right) {
      while (end > begin) {
        // Walks back over continuation bytes to the start of the last character, because next_char
        // only decodes forwards. In "a" followed by E3 80 80 (U+3000), k goes from 3 to 1, end
        // becomes 1, and the next round stops at "a".
        size_t k = end - 1;
        while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        size_t n = 0;
        if (!is_whitespace(next_char(s, k, n))) break;
        end = k;
      }
    }
    s = s.substr(begin, end - begin);
  }
};

// Drops only separate non-spacing marks: "e" plus U+0301 becomes "e", while the single code point
// U+00E9 stays unless an earlier normalizer decomposed it. Kept characters are copied as source
// bytes, so invalid bytes pass through unchanged.
struct StripAccents : Normalizer {
  void normalize(std::string& s) const override {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0, n = 0; i < s.size(); i += n) {
      char32_t c = next_char(s, i, n);
      if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) out.append(s, i, n);
    }
    s = std::move(out);
  }
};

struct Replace : Normalizer {
  std::shared_ptr<const Pattern> pattern;
  std::string content;
  void normalize(std::string& s) const override { s = replace_all(*pattern, s, content); }
};

struct Prepend : Normalizer {
  std::string prefix;
  void normalize(std::string& s) const override {
    if (!s.empty()) prepend(s, prefix);
  }
};

// Each part works on the output of the one before, so the order in the list matters. With no parts
// the text is left as it is.
struct SequenceNormalizer : Normalizer {
  std::vector<std::unique_ptr<Normalizer>> parts;
  void normalize(std::string& s) const override {
    for (const auto& p : parts) p->normalize(s);
  }
};

// Assembles the bytes from the highest down, so the result does not depend on the host's byte
// order. The caller must make sure that four bytes exist at `at`.
uint32_t read_u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(k)]);
  return v;
}

class Precompiled : public Normalizer {
 public:
  explicit Precompiled(const std::string& base64_text) {
    std::string blob;
    try {
      blob = util::base64_decode(base64_text);
    } catch (const std::exception&) {
      throw TokenizerError("the Precompiled normalizer's character map is not valid base64");
    }
    if (blob.size() < 4) throw TokenizerError("the Precompiled normalizer's character map is truncated");
    uint32_t trie_bytes = read_u32(blob, 0);
    // Refusing a zero length guarantees that units_[0] exists, which transform reads unchecked.
    // With a length of 8, two units are read at offsets 4 and 8 and the replacement texts start at
    // 12.
    if (trie_bytes % 4 != 0 || trie_bytes == 0 || 4 + static_cast<size_t>(trie_bytes) > blob.size())
      throw TokenizerError("the Precompiled normalizer's character map is truncated");
    units_.resize(trie_bytes / 4);
    for (size_t k = 0; k < units_.size(); ++k) units_[k] = read_u32(blob, 4 + 4 * k);
    replacements_ = blob.substr(4 + trie_bytes);
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the grapheme boundaries independent of the machine's language
    // settings.
    graphemes_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw TokenizerError("the grapheme rules of the Unicode library are unavailable");
  }

  void normalize(std::string& s) const override {
    if (s.empty()) return;
    std::unique_ptr<icu::BreakIterator> it;
    {
      // Setting a text and stepping change the iterator, so each call walks its own clone and
      // concurrent calls share only this short copy.
      std::lock_guard lock(mutex_);
      it.reset(graphemes_->clone());
    }
    UErrorCode status = U_ZERO_ERROR;
    // Opened over UTF-8, the text reports positions as byte offsets into s, which is why start and
    // end can slice s directly. It refers to the bytes of s without copying them, so s must stay
    // unchanged until the walk is over.
    UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status)) throw TokenizerError("text could not be split into graphemes");
    it->setText(text, status);
    std::string out;
    out.reserve(s.size());
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
      std::string_view g(s.data() + start, static_cast<size_t>(end - start));
      // Graphemes of up to five bytes are tried whole. If the trie maps "e" alone, the three-byte
      // grapheme "e" plus U+0301 becomes just that replacement and the accent is lost with it.
      if (g.size() < 6) {
        if (auto r = transform(g)) {
          out.append(*r);
          continue;
        }
      }
      for (size_t i = 0, n = 0; i < g.size(); i += n) {
        // Only the length n matters here; an invalid byte forms a chunk of its own and is copied
        // as it is when the trie has no entry for it.
        next_char(g, i, n);
        std::string_view one = g.substr(i, n);
        if (auto r = transform(one))
          out.append(*r);
        else
          out.append(one);
      }
    }
    utext_close(text);
    s = std::move(out);
  }

 private:
  // Darts unit layout: bits 0-7 label (bit 31 set on value units), bit 8 "has a value below",
  // bits 10-30 the offset to the children, scaled by 256 when bit 9 is set.
  static uint32_t offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
  // Keeping bit 31 means the label of a value unit can never equal a text byte, so transform
  // cannot take one for a child node.
  static uint32_t label(uint32_t u) { return u & ((1u << 31) | 0xFFu); }
  static bool has_leaf(uint32_t u) { return ((u >> 8) & 1u) == 1u; }
  static uint32_t value(uint32_t u) { return u & ((1u << 31) - 1); }

  // Returns nullopt when nothing matches, which differs from an empty view: that is a real
  // replacement and deletes the text. The view points into replacements_ and lives only as long as
  // this object.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    size_t pos = 0;
    uint32_t unit = units_[0];
    pos ^= offset(unit);
    for (char ch : chunk) {
      auto c = static_cast<unsigned char>(ch);
      if (c == 0) break;
      // A child sits at its parent's base XOR the byte. With a root offset of 0x100, 'a' (0x61)
      // leads to unit 0x161; if that unit's offset is 0x200, the new base is 0x361, where its
      // value is stored and from which the next byte continues.
      pos ^= c;
      if (pos >= units_.size()) return std::nullopt;
      unit = units_[pos];
      if (label(unit) != c) return std::nullopt;
      pos ^= offset(unit);
      if (pos >= units_.size()) return std::nullopt;
      if (has_leaf(unit)) {
        // The shortest match wins, as the files' producers expect.
        size_t at = value(units_[pos]);
        if (at > replacements_.size()) return std::nullopt;
        // The text runs to its NUL, or to the end of the block if none follows. In "a\0bc\0",
        // position 2 gives stop 4 and the text "bc".
        size_t stop = replacements_.find('\0', at);
        if (stop == std::string::npos) stop = replacements_.size();
        return std::string_view(replacements_).substr(at, stop - at);
      }
    }
    return std::nullopt;
  }

  std::vector<uint32_t> units_;
  std::string replacements_;
  // Serves only as a prototype to clone under mutex_ and is never given a text itself.
  std::unique_ptr<icu::BreakIterator> graphemes_;
  mutable std::mutex mutex_;
};

}  // namespace

// Builds nested sequences by calling itself, so one unknown or malformed part makes the whole
// description fail.
std::unique_ptr<Normalizer> make_normalizer(const json& j) {
  std::string type = type_of(j, "normalizer");
  if (type == "NFC") return std::make_unique<UnicodeNormalizer>(&util::nfc);
  if (type == "NFD") return std::make_unique<UnicodeNormalizer>(&util::nfd);
  if (type == "NFKC") return std::make_unique<UnicodeNormalizer>(&util::nfkc);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "Strip") return std::make_unique<Strip>(get_or(j, "strip_left", true), get_or(j, "strip_right", true));
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Replace") {
    auto r = std::make_unique<Replace>();
    // A missing pattern is passed on as null, which make_pattern refuses with an error naming this
    // component.
    r->pattern = make_pattern(j.value("pattern", json()), "Replace normalizer");
    r->content = get_or<std::string>(j, "content", "");
    return r;
  }
  if (type == "Prepend") {
    auto r = std::make_unique<Prepend>();
    r->prefix = get_or<std::string>(j, "prepend", "");
    return r;
  }
  if (type == "Precompiled") {
    if (!j.contains("precompiled_charsmap") || j["precompiled_charsmap"].is_null())
      return std::make_unique<SequenceNormalizer>();  // an empty map changes nothing
    return std::make_unique<Precompiled>(j["precompiled_charsmap"].get<std::string>());
  }
  if (type == "Sequence") {
    auto r = std::make_unique<SequenceNormalizer>();
    if (!j.contains("normalizers") || !j["normalizers"].is_array())
      throw TokenizerError("a Sequence normalizer has no list of normalizers");
    for (const auto& part : j["normalizers"]) r->parts.push_back(make_normalizer(part));
    return r;
  }
  // Declared [[noreturn]], so the function needs no return after it.
  unsupported("normalizer", type);
}

}  // namespace reelkit::tokenizer::detail
