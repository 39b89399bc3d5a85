// Reader of tokenizer files. Everything except the model's vocabulary and merges becomes a
// JSON tree; those two, which make up nearly all of a large file (a 33 MB file holds 262,000
// tokens and 515,000 merges), are read straight into flat tables without building JSON values
// for them. A hand-written reader because building the tree for those tables was most of the
// load time.
#include "reelkit/tokenizer/parts.h"

#include <charconv>
#include <cstring>

namespace reelkit::tokenizer::detail {
namespace {

// Parses tokenizer JSON in one forward pass over the text, with a recursive descent that starts at
// parse_file_text. Reader::value builds the tree and hands the "vocab" and "merges" of the
// top-level "model" object to methods that fill the caller's ModelTables, leaving null in the
// tree. All methods share the position pos_, and any error ends the parse by exception, at which
// point the tables may be partly filled.
constexpr int kMaxDepth = 256;  // a deeper file is refused rather than exhausting the stack

// peek() skips white space and returns the next character without consuming it. string_into,
// number and literal rely on this: they start exactly at pos_ and skip nothing themselves, so a
// caller must have peeked or skipped space first.
class Reader {
 public:
  Reader(std::string_view text, ModelTables& tables) : s_(text), tables_(tables) {}

  json document() {
    skip_space();
    // Depth 0 marks the root, the one level at which the key "model" has a special meaning.
    json root = value(0, false);
    skip_space();
    if (pos_ != s_.size()) fail("text after the end of the document");
    return root;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw TokenizerError("the file is not valid JSON (at byte " + std::to_string(pos_) + "): " + what);
  }

  void skip_space() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  char peek() {
    skip_space();
    if (pos_ >= s_.size()) fail("unexpected end of the file");
    return s_[pos_];
  }

  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  unsigned hex4() {
    // Checked once for all four digits, so the loop can index without its own bound test.
    if (pos_ + 4 > s_.size()) fail("a truncated \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        fail("a bad \\u escape");
    }
    return v;
  }

  // Reads a string whose opening quote is at pos_.
  void string_into(std::string& out) {
    // Clearing keeps the buffer's capacity, so callers that pass the same string for each entry
    // avoid most allocations.
    out.clear();
    ++pos_;
    while (true) {
      size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\') {
        // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
        // negative and be taken for control characters.
        if (static_cast<unsigned char>(s_[pos_]) < 0x20) fail("a control character inside a string");
        ++pos_;
      }
      // Plain stretches are copied in one go; the loop comes round again only after an escape.
      out.append(s_.substr(start, pos_ - start));
      if (pos_ >= s_.size()) fail("an unterminated string");
      if (s_[pos_++] == '"') return;
      if (pos_ >= s_.size()) fail("an unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned c = hex4();
          if (c >= 0xD800 && c <= 0xDBFF) {
            if (pos_ + 6 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') fail("a lone surrogate escape");
            pos_ += 2;
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("a lone surrogate escape");
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          } else if (c >= 0xDC00 && c <= 0xDFFF) {
            fail("a lone surrogate escape");
          }
          append_utf8(out, static_cast<char32_t>(c));
          break;
        }
        default:
          fail("a bad escape");
      }
    }
  }

  // Collects the characters a number may contain and lets from_chars judge their order. Requiring
  // it to consume them all rejects "1-2", where it stops after the 1.
  json number() {
    size_t start = pos_;
    bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    bool integral = true;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c >= '0' && c <= '9') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        integral = false;
        ++pos_;
      } else {
        break;
      }
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integral) {
      // The stored kind matters to later checks: negative integers become signed values and others
      // unsigned, which is what is_number_unsigned() tests for ids. Thus 5 passes as an id, while
      // -5 and 5.0 do not.
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return json(v);
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return json(v);
      }
    }
    // Also reached by integers too large for 64 bits, which are kept as doubles. A lone "-" or a
    // value outside the range of double fails here.
    double d = 0.0;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last || pos_ == start) fail("a malformed number");
    return json(d);
  }

  void literal(const char* word) {
    size_t n = std::strlen(word);
    // compare shortens the range at the end of the text, so a cut-off "tru" is a mismatch and not
    // a read past the end.
    if (s_.compare(pos_, n, word) != 0) fail("an unknown literal");
    pos_ += n;
  }

  // Reads one value of any kind. in_model is true just for the object directly under the root's
  // "model" key, so a "vocab" key deeper in the model or elsewhere is read as ordinary JSON.
  json value(int depth, bool in_model) {
    if (depth > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    char c = peek();
    switch (c) {
      case '{': {
        ++pos_;
        json obj = json::object();
        if (peek() == '}') {
          ++pos_;
          return obj;
        }
        std::string key;
        while (true) {
          if (peek() != '"') fail("expected a key");
          string_into(key);
          expect(':');
          if (in_model && key == "vocab") {
            vocab();
            // The key stays present with a null value, so contains("vocab") still holds on the
            // tree.
            obj[key] = nullptr;  // the table lives in ModelTables
          } else if (in_model && key == "merges") {
            merges();
            obj[key] = nullptr;
          } else {
            // A repeated key overwrites the earlier value.
            obj[key] = value(depth + 1, depth == 0 && key == "model");
          }
          char next = peek();
          ++pos_;
          if (next == '}') return obj;
          if (next != ',') fail("expected ',' or '}'");
        }
      }
      case '[': {
        ++pos_;
        json arr = json::array();
        if (peek() == ']') {
          ++pos_;
          return arr;
        }
        while (true) {
          arr.push_back(value(depth + 1, false));
          char next = peek();
          ++pos_;
          if (next == ']') return arr;
          if (next != ',') fail("expected ',' or ']'");
        }
      }
      case '"': {
        std::string s;
        string_into(s);
        return json(std::move(s));
      }
      case 't':
        literal("true");
        return json(true);
      case 'f':
        literal("false");
        return json(false);
      case 'n':
        literal("null");
        return json(nullptr);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("an unexpected character");
    }
  }

  // "vocab": an object of token -> id (BPE, WordPiece) or a list of [token, score] (Unigram).
  void vocab() {
    char c = peek();
    if (c == 'n') {
      // A null vocab leaves the table's kind untouched; the model's constructor decides whether
      // that kind fits.
      literal("null");
      return;
    }
    if (c == '{') {
      tables_.vocab = ModelTables::Vocab::Map;
      ++pos_;
      if (peek() == '}') {
        ++pos_;
        return;
      }
      std::string token;
      while (true) {
        if (peek() != '"') fail("expected a token");
        string_into(token);
        expect(':');
        skip_space();
        // A value that does not start like a number becomes null, so a text or list in this place
        // gets the error naming the token instead of a syntax error.
        json id = pos_ < s_.size() && (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) ? number() : json();
        if (!id.is_number_unsigned() || id.get<uint64_t>() > UINT32_MAX)
          throw TokenizerError("the vocab entry \"" + token + "\" has no valid id");
        // Entries are appended in file order with repeats kept; Vocab::insert later settles which
        // one counts.
        tables_.vocab_map.emplace_back(token, static_cast<uint32_t>(id.get<uint64_t>()));
        char next = peek();
        ++pos_;
        if (next == '}') return;
        if (next != ',') fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      tables_.vocab = ModelTables::Vocab::List;
      ++pos_;
      if (peek() == ']') {
        ++pos_;
        return;
      }
      std::string chunk;
      while (true) {
        // ok carries the shape test through the steps, and later characters are looked at only
        // while it holds. The closing bracket is tested after the score, so a third element is
        // refused too.
        bool ok = peek() == '[';
        if (ok) {
          ++pos_;
          ok = peek() == '"';
        }
        if (ok) {
          string_into(chunk);
          expect(',');
          char d = peek();
          ok = d == '-' || (d >= '0' && d <= '9');
        }
        if (!ok) throw TokenizerError("a Unigram vocab entry is not a [token, score] pair");
        json score = number();
        if (peek() != ']') throw TokenizerError("a Unigram vocab entry is not a [token, score] pair");
        ++pos_;
        // The score may be written as an integer; get<double>() converts it. An entry's place in
        // this list becomes its id in the Unigram model.
        tables_.vocab_list.emplace_back(chunk, score.get<double>());
        char next = peek();
        ++pos_;
        if (next == ']') return;
        if (next != ',') fail("expected ',' or ']'");
      }
    }
    throw TokenizerError("the model's vocab is neither an object nor a list");
  }

  // "merges": texts "a b", or pairs ["a", "b"], in rank order.
  void merges() {
    if (peek() == 'n') {
      literal("null");
      return;
    }
    if (peek() != '[') throw TokenizerError("the BPE model's merges are not a list");
    // Set for an empty list as well, which keeps "no merges" apart from a null value.
    tables_.has_merges = true;
    ++pos_;
    if (peek() == ']') {
      ++pos_;
      return;
    }
    std::string a, b;
    while (true) {
      char c = peek();
      if (c == '"') {
        string_into(a);
        size_t space = a.find(' ');
        // Exactly one space is allowed: "a b" splits into a and b, while "ab" and "a b c" are
        // refused because the border would be missing or ambiguous. The pair form has no such
        // limit.
        if (space == std::string::npos || a.find(' ', space + 1) != std::string::npos)
          throw TokenizerError("the BPE merge \"" + a + "\" is not two tokens separated by a space");
        tables_.merges.emplace_back(a.substr(0, space), a.substr(space + 1));
      } else if (c == '[') {
        ++pos_;
        bool ok = peek() == '"';
        if (ok) {
          string_into(a);
          expect(',');
          ok = peek() == '"';
        }
        if (ok) {
          string_into(b);
          ok = peek() == ']';
        }
        if (!ok) throw TokenizerError("a BPE merge is neither a text nor a pair of texts");
        ++pos_;
        // Position in this table is the merge's rank, so entries must stay in file order.
        tables_.merges.emplace_back(a, b);
      } else {
        throw TokenizerError("a BPE merge is neither a text nor a pair of texts");
      }
      char next = peek();
      ++pos_;
      if (next == ']') return;
      if (next != ',') fail("expected ',' or ']'");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  ModelTables& tables_;
};

}  // namespace

json parse_file_text(std::string_view text, ModelTables& tables) {
  // A leading UTF-8 byte order mark is not JSON white space and would fail as an unexpected
  // character. Byte positions in error messages count from after it.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
  return Reader(text, tables).document();
}

}  // namespace reelkit::tokenizer::detail
