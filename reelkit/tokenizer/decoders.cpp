// Post-processors (special tokens around a sequence) and decoders (tokens back to text) of the
// tokenizer engine. Decoders work on the list of token texts, as the files' decoders chain.
#include "reelkit/tokenizer/parts.h"

#include <unordered_map>

namespace reelkit::tokenizer::detail {
namespace {

// Turns the JSON descriptions of post-processors and decoders into objects and runs them.
// make_post_processor and make_decoder choose a type by its name and call themselves again for the
// parts of a Sequence, so the result is a tree. A post-processor rewrites an Encoding in place and
// a decoder rewrites a list of texts in place, which lets the next part of a Sequence take up
// where the last one stopped. Settings are checked while the objects are built; process and
// decode_chain are const and keep nothing between calls.
struct Item {
  bool is_sequence = false;
  // ids and tokens run in parallel. Both stay empty for a sequence item, whose content comes from
  // the Encoding at process time.
  std::vector<int64_t> ids;
  std::vector<std::string> tokens;
  int64_t type_id = 0;
};

// Covers TemplateProcessing, RobertaProcessing and BertProcessing for a single sequence.
struct Template : PostProcessor {
  std::vector<Item> single;
  // The number of ids in the special items, which the code filling single must keep in step.
  // process merely sizes a buffer with it, but added_tokens reports it to callers.
  size_t added = 0;
  size_t added_tokens() const override { return added; }
  void process(Encoding& e) const override {
    // The result is built aside because e is still being read while the items are laid out. With
    // one special id, a sequence of 3 and another special id, the four output lists end up 5 long.
    Encoding out;
    size_t total = added + e.ids.size();
    out.ids.reserve(total);
    for (const auto& p : single) {
      if (p.is_sequence) {
        out.ids.insert(out.ids.end(), e.ids.begin(), e.ids.end());
        out.tokens.insert(out.tokens.end(), e.tokens.begin(), e.tokens.end());
        // The sequence takes the type id of its template item, replacing whatever type ids e held
        // before.
        out.type_ids.insert(out.type_ids.end(), e.ids.size(), p.type_id);
        out.attention_mask.insert(out.attention_mask.end(), e.ids.size(), 1);
      } else {
        out.ids.insert(out.ids.end(), p.ids.begin(), p.ids.end());
        out.tokens.insert(out.tokens.end(), p.tokens.begin(), p.tokens.end());
        out.type_ids.insert(out.type_ids.end(), p.ids.size(), p.type_id);
        out.attention_mask.insert(out.attention_mask.end(), p.ids.size(), 1);
      }
    }
    e = std::move(out);
  }
};

struct NoSpecials : PostProcessor {
  size_t added_tokens() const override { return 0; }
  void process(Encoding&) const override {}
};

struct SequencePost : PostProcessor {
  std::vector<std::unique_ptr<PostProcessor>> parts;
  size_t added_tokens() const override {
    size_t n = 0;
    for (const auto& p : parts) n += p->added_tokens();
    return n;
  }
  void process(Encoding& e) const override {
    // Each part sees the encoding left by the parts before it, so a later template wraps the
    // special tokens of an earlier one. That is why added_tokens is a plain sum: two parts adding
    // 2 each report 4.
    for (const auto& p : parts) p->process(e);
  }
};

// Reads a ["text", id] pair into a special item. The tests run from presence to shape to element
// types, so no element is touched before the list is known to have two. Negative and fractional
// ids fail the unsigned test.
Item token_pair(const json& j, const char* component, const char* key, const KnownId& known) {
  if (!j.contains(key) || !j[key].is_array() || j[key].size() != 2 || !j[key][0].is_string() ||
      !j[key][1].is_number_unsigned())
    throw TokenizerError(std::string("the ") + component + " has no valid \"" + key + "\" token");
  Item p;
  p.tokens.push_back(j[key][0].get<std::string>());
  const uint64_t id = j[key][1].get<uint64_t>();
  // The range test comes before the cast, as a larger value would turn negative and reach known()
  // as a different id.
  if (id > uint64_t(INT64_MAX) || !known(int64_t(id)))
    throw TokenizerError(std::string("the ") + component + "'s \"" + key + "\" id " + std::to_string(id) +
                         " is not the id of a token in its vocabulary");
  p.ids.push_back(int64_t(id));
  return p;
}

// Builds a Template from the "single" list, resolving each special token by name in
// "special_tokens". Other templates in the JSON are not read here.
std::unique_ptr<PostProcessor> make_template(const json& j, const KnownId& known) {
  auto r = std::make_unique<Template>();
  const json& single = j.value("single", json());
  if (!single.is_array()) throw TokenizerError("the TemplateProcessing post-processor has no single template");
  const json& specials = j.value("special_tokens", json::object());
  bool has_sequence = false;
  for (const auto& item : single) {
    Item p;
    if (item.contains("Sequence")) {
      p.is_sequence = true;
      has_sequence = true;
      p.type_id = type_id(item["Sequence"], "type_id", 0, "TemplateProcessing sequence");
    } else if (item.contains("SpecialToken")) {
      std::string name = item["SpecialToken"].value("id", "");
      p.type_id = type_id(item["SpecialToken"], "type_id", 0, "TemplateProcessing special token");
      if (!specials.contains(name))
        throw TokenizerError("the TemplateProcessing post-processor uses the undefined special token \"" + name + "\"");
      const json& sp = specials[name];
      p.ids = token_ids(sp, "ids", "TemplateProcessing special token", known);
      p.tokens = sp.value("tokens", std::vector<std::string>());
      // Equal counts keep ids and tokens of the Encoding aligned after process appends them. One
      // special token may stand for several ids, so added grows by the list's length and not by
      // one.
      if (p.ids.size() != p.tokens.size())
        throw TokenizerError("the TemplateProcessing special token \"" + name + "\" has different numbers of ids and tokens");
      r->added += p.ids.size();
    } else {
      throw TokenizerError("the TemplateProcessing post-processor has a template item it does not understand");
    }
    r->single.push_back(std::move(p));
  }
  // Without a sequence item process would replace the text's own ids with special tokens alone.
  if (!has_sequence) throw TokenizerError("the TemplateProcessing single template has no sequence");
  return r;
}

// ---- decoders ----

struct ByteLevelDecoder : Decoder {
  // The inverse of byte_to_unicode(): the text of a mapped character to the byte it stands for.
  std::unordered_map<std::string, unsigned char> to_byte;
  ByteLevelDecoder() {
    const auto& t = byte_to_unicode();
    for (size_t b = 0; b < 256; ++b) to_byte.emplace(t[b], static_cast<unsigned char>(b));
  }
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const auto& t : tokens) {
      std::string mapped;
      // A token is converted whole or not at all. One character outside the table, as an added
      // token may contain, makes the token go in verbatim and drops the bytes mapped so far.
      bool all = true;
      for (size_t i = 0, n = 0; i < t.size(); i += n) {
        next_char(t, i, n);
        auto it = to_byte.find(t.substr(i, n));
        if (it == to_byte.end()) {
          all = false;
          break;
        }
        mapped += static_cast<char>(it->second);
      }
      bytes += all ? mapped : t;
    }
    // Bytes of all tokens are joined before the UTF-8 conversion, since a character's bytes may be
    // split between two tokens. The list shrinks to one text, even when it was empty.
    tokens.assign(1, utf8_lossy(bytes));
  }
};

struct MetaspaceDecoder : Decoder {
  std::string replacement = "\xE2\x96\x81";
  bool strip_first = true;  // false for the "never" prepend scheme
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (size_t k = 0; k < tokens.size(); ++k) {
      std::string out;
      const std::string& t = tokens[k];
      for (size_t i = 0; i < t.size();) {
        if (t.compare(i, replacement.size(), replacement) == 0) {
          // Every marker in the first token is dropped when strip_first is set, and a marker
          // elsewhere becomes a space. With the default marker written as _, the tokens "_Hello",
          // "_world" give "Hello", " world".
          if (k != 0 || !strip_first) out += ' ';
          i += replacement.size();
        } else {
          out += t[i++];
        }
      }
      tokens[k] = std::move(out);
    }
  }
};

// Turns runs of byte tokens such as "<0xC3>", "<0xA9>" into characters. Other tokens pass through
// unchanged and end the current run.
struct ByteFallbackDecoder : Decoder {
  static std::optional<unsigned char> byte_of(const std::string& t) {
    if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = hex(t[3]), lo = hex(t[4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "<0x41>" hi is 4 and lo is 1, giving 65, the letter A.
    return static_cast<unsigned char>(hi * 16 + lo);
  }
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      // A run is kept if the lossy conversion changes nothing, meaning that it is valid UTF-8.
      // Otherwise the whole run becomes U+FFFD marks, one per byte, including any valid characters
      // in it.
      if (utf8_lossy(pending) == pending) {
        out.push_back(pending);
      } else {
        for (size_t k = 0; k < pending.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      pending.clear();
    };
    for (auto& t : tokens) {
      if (auto b = byte_of(t)) {
        pending += static_cast<char>(*b);
      } else {
        flush();
        out.push_back(std::move(t));
      }
    }
    // The list may end in byte tokens, and no later token would then trigger the flush.
    flush();
    tokens = std::move(out);
  }
};

struct FuseDecoder : Decoder {
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    // Leaves exactly one text, an empty one for an empty list. Decoders chained after this one see
    // no token borders.
    tokens.assign(1, std::move(all));
  }
};

// Removes up to start copies of content from the front of each token and up to stop copies from
// its end, stopping early at the first mismatch.
struct StripDecoder : Decoder {
  std::string content;
  size_t start = 0, stop = 0;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      size_t begin = 0, end = t.size();
      for (size_t k = 0; k < start && t.compare(begin, content.size(), content) == 0 && begin < end; ++k)
        begin += content.size();
      // Comparing with begin keeps the tail loop off what the head loop removed and keeps end -
      // content.size() from wrapping. For " " with start and stop 1, begin becomes 1, the test 1
      // >= 2 fails and the result is empty.
      for (size_t k = 0; k < stop && end >= begin + content.size() &&
                         t.compare(end - content.size(), content.size(), content) == 0;
           ++k)
        end -= content.size();
      t = t.substr(begin, end - begin);
    }
  }
};

struct ReplaceDecoder : Decoder {
  std::shared_ptr<const Pattern> pattern;
  std::string content;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) t = replace_all(*pattern, t, content);
  }
};

std::string cleanup_spaces(std::string s) {
  static const std::pair<const char*, const char*> rules[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},           {" ,", ","},   {" ' ", "'"},   {" n't", "n't"},
      {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  // Each rule makes a full pass over the result of the rule before it, so the order of the table
  // matters.
  for (const auto& [from, to] : rules) {
    std::string out;
    std::string_view f(from);
    size_t pos = 0, hit;
    while ((hit = s.find(f, pos)) != std::string::npos) {
      out.append(s, pos, hit - pos);
      out += to;
      // Search resumes after the matched text in s, so a replacement is not matched again by the
      // same rule.
      pos = hit + f.size();
    }
    out.append(s, pos);
    s = std::move(out);
  }
  return s;
}

struct WordPieceDecoder : Decoder {
  std::string prefix = "##";
  bool cleanup = true;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (size_t k = 0; k < tokens.size(); ++k) {
      auto& t = tokens[k];
      if (k != 0) {
        // A continuation loses its prefix and joins the previous token; another token gets a space
        // in front. "play", "##ing", "now" become "play", "ing", " now". The first token is left
        // as it is, prefix included.
        if (t.compare(0, prefix.size(), prefix) == 0)
          t.erase(0, prefix.size());
        else
          prepend(t, " ");
      }
      // Cleanup runs after the space is added because its rules look for that space: "." becomes "
      // ." and then "." again. It works within one token and cannot match across two.
      if (cleanup) t = cleanup_spaces(std::move(t));
    }
  }
};

struct BpeDecoder : Decoder {
  std::string suffix = "</w>";
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (size_t k = 0; k < tokens.size(); ++k) {
      Pattern lit;
      lit.literal = suffix;
      // The end-of-word mark becomes a space except in the last token, so the text gets no
      // trailing space: "lo", "w</w>", "er</w>" become "lo", "w ", "er".
      tokens[k] = replace_all(lit, tokens[k], k + 1 == tokens.size() ? "" : " ");
    }
  }
};

struct SequenceDecoder : Decoder {
  std::vector<std::unique_ptr<Decoder>> parts;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& p : parts) p->decode_chain(tokens);
  }
};

}  // namespace

std::unique_ptr<PostProcessor> make_post_processor(const json& j, const KnownId& known) {
  std::string type = type_of(j, "post-processor");
  if (type == "TemplateProcessing") return make_template(j, known);
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    // Both types are expressed as a Template: cls, the sequence, sep, all with type id 0.
    auto r = std::make_unique<Template>();
    const char* name = type == "RobertaProcessing" ? "RobertaProcessing post-processor" : "BertProcessing post-processor";
    r->single.push_back(token_pair(j, name, "cls", known));
    Item seq;
    seq.is_sequence = true;
    r->single.push_back(seq);
    r->single.push_back(token_pair(j, name, "sep", known));
    // Matches the two token_pair items, each of which holds exactly one id.
    r->added = 2;
    return r;
  }
  if (type == "ByteLevel") return std::make_unique<NoSpecials>();
  if (type == "Sequence") {
    auto r = std::make_unique<SequencePost>();
    if (!j.contains("processors") || !j["processors"].is_array())
      throw TokenizerError("a Sequence post-processor has no list of processors");
    for (const auto& part : j["processors"]) r->parts.push_back(make_post_processor(part, known));
    return r;
  }
  unsupported("post-processor", type);
}

std::unique_ptr<Decoder> make_decoder(const json& j) {
  std::string type = type_of(j, "decoder");
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "Metaspace") {
    auto r = std::make_unique<MetaspaceDecoder>();
    if (j.contains("replacement") && j["replacement"].is_string()) r->replacement = j["replacement"].get<std::string>();
    if (r->replacement.empty()) throw TokenizerError("the Metaspace decoder has an empty replacement");
    if (j.contains("add_prefix_space") && j["add_prefix_space"].is_boolean()) r->strip_first = j["add_prefix_space"].get<bool>();
    // Read after add_prefix_space, so prepend_scheme decides when a file has both.
    if (j.contains("prepend_scheme") && j["prepend_scheme"].is_string()) r->strip_first = j["prepend_scheme"].get<std::string>() != "never";
    return r;
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip") {
    auto r = std::make_unique<StripDecoder>();
    r->content = j.value("content", std::string(" "));
    const int64_t start = whole_number(j, "start", 0, "Strip decoder"), stop = whole_number(j, "stop", 0, "Strip decoder");
    // Refused before the cast to size_t, where -1 would become a huge count.
    if (start < 0 || stop < 0) throw TokenizerError("the Strip decoder strips a negative number of characters");
    r->start = size_t(start);
    r->stop = size_t(stop);
    // An empty content would match at every position and strip nothing.
    if (r->content.empty()) throw TokenizerError("the Strip decoder has no content");
    return r;
  }
  if (type == "Replace") {
    auto r = std::make_unique<ReplaceDecoder>();
    r->pattern = make_pattern(j.value("pattern", json()), "Replace decoder");
    r->content = j.value("content", std::string());
    return r;
  }
  if (type == "WordPiece") {
    auto r = std::make_unique<WordPieceDecoder>();
    r->prefix = j.value("prefix", std::string("##"));
    r->cleanup = j.value("cleanup", true);
    return r;
  }
  if (type == "BPEDecoder") {
    auto r = std::make_unique<BpeDecoder>();
    r->suffix = j.value("suffix", std::string("</w>"));
    return r;
  }
  if (type == "Sequence") {
    auto r = std::make_unique<SequenceDecoder>();
    if (!j.contains("decoders") || !j["decoders"].is_array())
      throw TokenizerError("a Sequence decoder has no list of decoders");
    for (const auto& part : j["decoders"]) r->parts.push_back(make_decoder(part));
    return r;
  }
  unsupported("decoder", type);
}

}  // namespace reelkit::tokenizer::detail
