// What a scan that met a full disk ends with: the sentence of its job's "failed" row, naming
// the drive, what is left on it and how much to free: what the scan's own checks need free
// (the reserve the settings keep), less what is free now. Pure apart from measuring the drive;
// thread-safe.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "reelkit/settings/settings.h"

namespace reelkit::ingest {

// The sentence for an error that a full drive caused: SQLite's "database or disk is full", or a
// file write that met ENOSPC or a full quota (also nested inside another error). None for any
// other error.
std::optional<std::string> full_disk_sentence(const std::exception& error, const Settings& settings);

}  // namespace reelkit::ingest
