// Terms of use: which version is current and whether this PC's user accepted it. The routes
// that start scans ask this before they run.
#pragma once

#include <filesystem>

#include "reelkit/util/pyjson.h"

namespace reelkit::account {

inline constexpr const char* TERMS_VERSION = "2026-10-25";

// {"version": TERMS_VERSION, "accepted": stored version == TERMS_VERSION,
//  "accepted_version": stored version or null, "accepted_at": stored "at" or null}.
// A missing or unreadable file reads as empty (not accepted).
util::json terms_state(const std::filesystem::path& terms_file);

}  // namespace reelkit::account
