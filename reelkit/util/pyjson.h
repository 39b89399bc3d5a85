// JSON texts exactly as Python's json.dumps writes them. Files and answers whose bytes are
// compared by other programs (preferences.json, agent.json, stored JSON columns) go through
// here; nlohmann's own dump() differs in separators, float repr and escaping.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace reelkit::util {

using json = nlohmann::ordered_json;

struct DumpOptions {
  bool ensure_ascii = true;
  bool sort_keys = false;
  // < 0: one line. >= 0: newline and that many blanks per level (Python's indent=).
  int indent = -1;
  // Python's separators. With indent set and no explicit item separator, "," is used.
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  bool item_separator_given = false;
  static DumpOptions compact() {
    DumpOptions o;
    o.item_separator = ",";
    o.key_separator = ":";
    o.item_separator_given = true;
    return o;
  }
};

std::string py_dumps(const json& value, const DumpOptions& options = {});
std::string py_dumps(const nlohmann::json& value, const DumpOptions& options = {});
// The same text appended to `out`: a writer of a large text in parts (a search answer around
// its thumbnails) builds it in one string.
void py_dump_to(std::string& out, const json& value, const DumpOptions& options = {});

// Python's repr() of a float: shortest text that reads back the same, "2.0", "1e-07", "1e+16",
// "inf", "nan".
std::string py_float_repr(double value);

// Python's json string quoting ("\"a\\u00e9\"" with ensure_ascii).
std::string py_quote(const std::string& utf8, bool ensure_ascii = true);
void py_quote_to(std::string& out, std::string_view utf8, bool ensure_ascii = true);

}  // namespace reelkit::util
