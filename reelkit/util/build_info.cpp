#include "reelkit/util/build_info.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <vector>

#include "reelkit/util/build_constants.h"

namespace reelkit::build_info {

namespace {
std::optional<long long> parse_release_time() {
  std::string text = RK_BUILD_RELEASE_TIME;
  if (text.empty()) return std::nullopt;
  try {
    return std::stoll(text);
  } catch (...) {
    return std::nullopt;
  }
}
}  // namespace

const bool RELEASE = !std::string(RK_BUILD_RELEASE_TIME).empty();
const std::optional<long long> RELEASE_TIME = parse_release_time();
const std::string GIT_SHA = RK_BUILD_GIT_SHA;

bool compiled() { return REELKIT_DEVELOPER_BUILD == 0; }

bool is_release() { return RELEASE || compiled(); }

std::string program_path() {
  std::vector<char> buf(32768);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) return std::string(buf.data(), static_cast<size_t>(n));
  // /proc may be missing in a stripped-down container; fall back to argv[0] made absolute.
  std::string argv0;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != 0) argv0.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(argv0, ec);
  return ec ? argv0 : abs.string();
}

}  // namespace reelkit::build_info
