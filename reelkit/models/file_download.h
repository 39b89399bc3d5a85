// One URL streamed into one file with libcurl, the way the agent fetches anything bulky (model
// files, the llama.cpp release): redirects followed (at most 10), only http and https, our
// user agent, a 30 s connection limit, and a transfer under 1 KiB/s for a minute given up so
// no lock is held by a dead download. The caller owns the target path and what it means; this
// module only reports which step failed, so each caller keeps its own error type and wording.
// Thread safety: every call is independent; libcurl is set up once per process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace reelkit::models {

enum class DownloadStep {
  open_target,   // the target could not be created
  start,         // libcurl gave no handle
  transfer,      // the connection or the server failed (HTTP errors included)
  close_target,  // the target could not be written out
};

struct DownloadFailure {
  DownloadStep step;
  std::string detail;  // libcurl's sentence, without a trailing line break (transfer only)
  bool offline = false;  // the server could not be reached at all (no name lookup, no connection)
};

// Writes the body of `url` to `target` (created or emptied). `redirect_protocols` limits where a
// redirect may lead ("http,https" or "https"). None on success; on failure the target may hold
// part of the body.
std::optional<DownloadFailure> download_file(const std::string& url, const std::filesystem::path& target,
                                             const char* redirect_protocols = "http,https");

}  // namespace reelkit::models
