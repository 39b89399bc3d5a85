#include "reelkit/util/pyjson.h"

#include "reelkit/util/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace reelkit::util {

namespace {

void append_u_escape(std::string& out, unsigned v) {
  static const char* digits = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 15];
}

// True when one of the eight bytes of `w` is outside printable ASCII or is '"' or '\\'. Each
// test is exact for the word as a whole: a borrow that marks a byte wrongly comes only from a
// lower byte that the same test marks rightly.
bool needs_care(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto zero_byte = [&](uint64_t v) { return (v - ones) & ~v & highs; };
  const uint64_t control = (w - ones * 0x20) & ~w & highs;  // a byte below 0x20
  return ((w & highs) | control | zero_byte(w ^ (ones * 0x7F)) | zero_byte(w ^ (ones * '"')) |
          zero_byte(w ^ (ones * '\\'))) != 0;
}

// The length of the run at the start of `s` of whole 16-byte blocks that need no care (as
// needs_care has it). x86-64 always has SSE2; elsewhere the eight-byte words do it all.
size_t plain_blocks(std::string_view s) {
  size_t i = 0;
#if defined(__SSE2__)
  // Signed bytes: those from 0x80 up are negative, so "above 0x1F and below 0x7F" leaves out
  // controls, DEL and every byte of a multi-byte character at once.
  const __m128i low = _mm_set1_epi8(0x1F), high = _mm_set1_epi8(0x7F), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, low), _mm_cmplt_epi8(v, high));
    const __m128i escaped = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if (_mm_movemask_epi8(_mm_andnot_si128(escaped, printable)) != 0xFFFF) break;
  }
#else
  (void)s;
#endif
  return i;
}

void append_quoted(std::string& out, std::string_view s, bool ensure_ascii) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII other than the two escaped characters is written as it stands in either
    // mode; a thumbnail's data URL is hundreds of kilobytes of nothing else, looked at sixteen
    // bytes at a time, then eight.
    size_t plain = i + plain_blocks(s.substr(i));
    for (uint64_t w; plain + 8 <= s.size(); plain += 8) {
      std::memcpy(&w, s.data() + plain, 8);
      if (needs_care(w)) break;
    }
    while (plain < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[plain]);
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_u_escape(out, cp);
    } else if (ensure_ascii && cp > 0x7E) {
      if (cp >= 0x10000) {
        char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 | (v >> 10));
        append_u_escape(out, 0xDC00 | (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
}

template <typename J>
class Writer {
 public:
  explicit Writer(const DumpOptions& o) : o_(o) {
    item_sep_ = o.item_separator;
    if (o.indent >= 0 && !o.item_separator_given) item_sep_ = ",";
  }

  void write(const J& v, int level, std::string& out) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        out += "null";
        break;
      case nlohmann::json::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        out += std::to_string(v.template get<int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(v.template get<uint64_t>());
        break;
      case nlohmann::json::value_t::number_float: {
        double d = v.template get<double>();
        if (std::isnan(d))
          out += "NaN";
        else if (std::isinf(d))
          out += d > 0 ? "Infinity" : "-Infinity";
        else
          out += py_float_repr(d);
        break;
      }
      case nlohmann::json::value_t::string:
        append_quoted(out, v.template get_ref<const std::string&>(), o_.ensure_ascii);
        break;
      case nlohmann::json::value_t::array: {
        if (v.empty()) {
          out += "[]";
          break;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += item_sep_;
          first = false;
          newline(level + 1, out);
          write(item, level + 1, out);
        }
        newline(level, out);
        out += ']';
        break;
      }
      case nlohmann::json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        std::vector<std::pair<const std::string*, const J*>> items;
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        if (o_.sort_keys)
          std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
        out += '{';
        bool first = true;
        for (auto& [k, val] : items) {
          if (!first) out += item_sep_;
          first = false;
          newline(level + 1, out);
          append_quoted(out, *k, o_.ensure_ascii);
          out += o_.key_separator;
          write(*val, level + 1, out);
        }
        newline(level, out);
        out += '}';
        break;
      }
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        out += "null";
        break;
    }
  }

 private:
  void newline(int level, std::string& out) const {
    if (o_.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(level * o_.indent), ' ');
  }
  const DumpOptions& o_;
  std::string item_sep_;
};

}  // namespace

std::string py_quote(const std::string& s, bool ensure_ascii) {
  std::string out;
  append_quoted(out, s, ensure_ascii);
  return out;
}

void py_quote_to(std::string& out, std::string_view s, bool ensure_ascii) { append_quoted(out, s, ensure_ascii); }

std::string py_float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest digits that read back as the same double, the nearest of them to its exact value
  // (as Python's repr chooses them).
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string sci(buf, end);  // [-]d.ddde[+-]XX
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (size_t k = 0; k < epos; ++k)
    if (sci[k] != '.') digits += sci[k];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (exp10 >= -4 && exp10 < 16) {
    // Fixed notation.
    if (exp10 < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp10 - 1), '0');
      out += digits;
    } else {
      size_t int_len = static_cast<size_t>(exp10) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += eb;
  }
  return out;
}

std::string py_dumps(const json& value, const DumpOptions& options) {
  std::string out;
  py_dump_to(out, value, options);
  return out;
}

void py_dump_to(std::string& out, const json& value, const DumpOptions& options) {
  Writer<json>(options).write(value, 0, out);
}

std::string py_dumps(const nlohmann::json& value, const DumpOptions& options) {
  std::string out;
  Writer<nlohmann::json>(options).write(value, 0, out);
  return out;
}

}  // namespace reelkit::util
