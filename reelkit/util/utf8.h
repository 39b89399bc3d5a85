// Walking UTF-8 text one code point at a time. The one decoder the text rules, the log's
// control escaping and the path map's quoting share, so that all of them agree on what is a
// well-formed character.
//
// What counts as well-formed is the Unicode standard's table 3-7: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF. An ill-formed stretch is reported as one
// unit covering its maximal subpart (the longest start of a well-formed sequence, at least one
// byte), the rule Python's errors="replace" follows; callers decide what to do with it (replace
// it, copy its bytes, step over one byte). Stateless; safe on any thread.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace reelkit::util {

// One step of the walk: the bytes of one code point, or of one ill-formed stretch.
struct CodeUnit {
  size_t offset = 0;        // where the bytes start in the text
  std::string_view bytes;   // one to four bytes, never empty
  char32_t cp = 0;          // the code point; U+FFFD for an ill-formed stretch
  bool valid = false;       // false: `bytes` is the maximal subpart of an ill-formed sequence
};

// The unit that starts at byte `i` (i < s.size()).
CodeUnit decode_utf8_at(std::string_view s, size_t i);

// `for (const CodeUnit& u : CodePoints(text))` visits the text front to back; the units' bytes
// cover every byte of the text exactly once, in order.
class CodePoints {
 public:
  explicit CodePoints(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = CodeUnit;
    using difference_type = std::ptrdiff_t;
    using pointer = const CodeUnit*;
    using reference = const CodeUnit&;

    iterator() = default;
    iterator(std::string_view text, size_t at) : text_(text) { load(at); }
    reference operator*() const { return unit_; }
    pointer operator->() const { return &unit_; }
    iterator& operator++() {
      load(unit_.offset + unit_.bytes.size());
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& o) const { return at_end() == o.at_end() && (at_end() || unit_.offset == o.unit_.offset); }

   private:
    bool at_end() const { return unit_.bytes.empty(); }
    void load(size_t at) { unit_ = at < text_.size() ? decode_utf8_at(text_, at) : CodeUnit{text_.size(), {}, 0, false}; }
    std::string_view text_;
    CodeUnit unit_;
  };

  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

}  // namespace reelkit::util
