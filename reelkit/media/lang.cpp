/*
 * Brings language codes to one short lower-case form by string clean-up and a table lookup, so
 * that they can be compared as plain strings. same_language passes both sides through normalize
 * and compares the results.
 */
#include "reelkit/media/lang.h"

#include <string_view>
#include <unordered_map>

#include "reelkit/util/text.h"
#include "reelkit/util/text.h"

namespace reelkit::media {

namespace {

// Both the bibliographic and the terminology code are keys where ISO 639-2 has two.
// Norwegian Bokmål goes to "no", like "nor", so the two compare equal.
const std::unordered_map<std::string_view, std::string_view>& table() {
  static const std::unordered_map<std::string_view, std::string_view> t = {
      {"eng", "en"}, {"fra", "fr"}, {"fre", "fr"}, {"deu", "de"}, {"ger", "de"},
      {"spa", "es"}, {"ita", "it"}, {"por", "pt"}, {"nld", "nl"}, {"dut", "nl"},
      {"swe", "sv"}, {"nor", "no"}, {"nob", "no"}, {"dan", "da"}, {"fin", "fi"},
      {"pol", "pl"}, {"ces", "cs"}, {"cze", "cs"}, {"tur", "tr"}, {"rus", "ru"},
      {"ukr", "uk"}, {"ara", "ar"}, {"heb", "he"}, {"hin", "hi"}, {"jpn", "ja"},
      {"kor", "ko"}, {"zho", "zh"}, {"chi", "zh"}, {"ell", "el"}, {"gre", "el"},
      {"hun", "hu"}, {"ron", "ro"}, {"rum", "ro"}, {"tha", "th"}, {"vie", "vi"},
      {"ind", "id"}, {"msa", "ms"}, {"may", "ms"}, {"cat", "ca"}, {"fas", "fa"},
      {"per", "fa"}};
  return t;
}

}  // namespace

std::optional<std::string> normalize(const std::optional<std::string>& code) {
  if (!code || code->empty()) return std::nullopt;
  std::string c = util::lower(util::strip(*code));
  // Underscores become hyphens first, so one search finds either separator: "ENG_us" is "eng-us"
  // here, then "eng", then "en" from the table.
  for (char& ch : c)
    if (ch == '_') ch = '-';
  c = c.substr(0, c.find('-'));
  auto it = table().find(c);
  if (it != table().end()) c = std::string(it->second);
  // Blanks alone, or a code that starts with a separator such as "-US", end up empty here.
  if (c.empty()) return std::nullopt;
  return c;
}

bool same_language(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  auto na = normalize(a);
  // Two empty optionals compare equal, so without the has_value test two unknown codes would count
  // as the same language.
  return na.has_value() && na == normalize(b);
}

}  // namespace reelkit::media
