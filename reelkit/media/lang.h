// Language codes: ISO 639-2 three-letter codes (as media containers write them) brought to
// their ISO 639-1 two-letter form, and whether two codes name the same language. A fixed
// table and pure functions: thread-safe.
#pragma once

#include <optional>
#include <string>

namespace reelkit::media {

// Trimmed, lower-cased, cut at the first "-" or "_", three-letter codes of the table mapped
// to two letters; other codes pass through. None for none or an empty result.
std::optional<std::string> normalize(const std::optional<std::string>& code);
// True only when both normalise to the same non-empty code.
bool same_language(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace reelkit::media
