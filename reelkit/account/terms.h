// Terms of use: which version is current and whether this PC's user accepted it. The record
// is terms.json in the data folder ({"version", "at"}); the state is computed from the file on
// every call, nothing is cached. The terms routes read and write it, and the check in front of
// the routes that start scans reads it.
//
// Thread safety: no lock and no shared state. A write replaces the whole file in one step, so a
// concurrent reader sees the old record or the new one; of two acceptances the later wins.
#pragma once

#include <filesystem>
#include <string>

#include "reelkit/util/errors.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::account {

// Publishing new terms means a new value here; earlier acceptances then read as not accepted.
inline constexpr const char* TERMS_VERSION = "2026-10-25";
inline constexpr const char* TERMS_FILE = "terms.json";
// Where the agent serves its own copies of the licence, privacy and third-party pages (followed
// by the page's name), for the panel to show when no web site is set.
inline constexpr const char* LOCAL_PAGE_PREFIX = "/api/legal/";

// accept_terms was given a version other than TERMS_VERSION.
class NotCurrentTerms : public Error {
 public:
  NotCurrentTerms() : Error(ErrorKind::invalid, "those aren't the current terms") {}
};

// {"version": TERMS_VERSION, "accepted": stored version == TERMS_VERSION (exact text),
//  "accepted_version": the stored "version" as stored or null, "accepted_at": the stored "at"
//  as stored or null}. A missing, unreadable, non-UTF-8, non-JSON or non-object file reads as
// nothing accepted. Never throws because of the file.
util::json terms_state(const std::filesystem::path& terms_file);

// Records {"version": version, "at": now in whole seconds} (folders created as needed) and
// answers terms_state of the file as written. Throws NotCurrentTerms, writing nothing, unless
// `version` is exactly TERMS_VERSION; file-system errors reach the caller.
util::json accept_terms(const std::filesystem::path& terms_file, const std::string& version);

}  // namespace reelkit::account
