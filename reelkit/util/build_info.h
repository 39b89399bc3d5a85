// Build identity. The release constants come from the build (CMake cache variables); nothing
// but is_release() changes behaviour: a release build keeps authentication on and listens on
// 127.0.0.1 whatever the environment says.
#pragma once

#include <optional>
#include <string>

namespace reelkit::build_info {

extern const bool RELEASE;
extern const std::optional<long long> RELEASE_TIME;
extern const std::string GIT_SHA;

// True for the shipped (locked) build; a -DREELKIT_DEVELOPER_BUILD=ON build counts as a
// development run.
bool compiled();
bool is_release();
// Absolute path of the running program file, from the operating system.
std::string program_path();

}  // namespace reelkit::build_info
