// The installation's identity towards the maker's server: a random id made once and kept in
// installation.json in the data folder, so that the server can tie reports and feedback of one
// installation together (and delete them on request) without anything that names the user or
// the PC. Thread-safe: creation is serialised within the process.
#pragma once

#include <filesystem>
#include <string>

#include "reelkit/util/pyjson.h"

namespace reelkit::account {

inline constexpr const char* INSTALLATION_FILE = "installation.json";

// The id, made and stored on first use (a file that cannot be read is replaced). Throws when a
// new id cannot be stored.
std::string installation_id(const std::filesystem::path& data_dir);

// The members every request to the maker's server adds: {"installation": id}.
util::json installation_members(const std::filesystem::path& data_dir);

}  // namespace reelkit::account
