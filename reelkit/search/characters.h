// What search reads of characters and file names: the visible characters of shots, the series a
// file name is about, and the folder a file came from.
//
// Stateless; the index reads use the caller's connection and only read. Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/sqlite.h"

namespace reelkit::search {

// shot id -> names of the characters seen in it (neither hidden nor merged), in name order,
// each once; shots without one are absent. An empty list runs no query.
std::map<std::string, std::vector<std::string>> characters_in_shots(index::Connection& conn,
                                                                    const std::vector<std::string>& shot_ids);

// The series a file name is about, case-folded: brackets blanked, dots and underscores made
// blanks, cut before the first episode, season, year or resolution mark; the whole name
// without extension when nothing is left.
std::string series_of(const std::string& file_name);

// The folder a file came from: under a real library folder `root`, the first folder below it,
// or "<root>/[<series>]" for a file lying directly in it; otherwise the file's own folder.
std::filesystem::path source_folder(const std::string& path, const std::optional<std::string>& root);

}  // namespace reelkit::search
