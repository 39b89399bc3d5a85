// What a scan that met a full disk ends with: the sentence of its job's "failed" row, naming
// the drive, what is left on it and how much to free. Pure apart from measuring the drive;
// thread-safe.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "reelkit/settings/settings.h"

namespace reelkit::ingest {

// How much a user is asked to free at least, beside the reserve the settings keep.
inline constexpr int64_t FREE_AT_LEAST_BYTES = int64_t{256} << 20;

// The sentence for an error that a full drive caused: SQLite's "database or disk is full", or a
// file write that met ENOSPC or a full quota (also nested inside another error). None for any
// other error.
std::optional<std::string> full_disk_sentence(const std::exception& error, const Settings& settings);

}  // namespace reelkit::ingest
