// The model-hub client: files by repository, file path and revision, kept in a cache folder
// and found there again without network access. Every model file is fetched through this
// module (the transfer itself is file_download's).
//
// Cache layout (rooted at the folder the caller gives, the models folder in the agent):
//   <cache>/models--<owner>--<name>/snapshots/<revision>/<file path>
// A file at that path is complete: downloads are written to
//   <cache>/models--<owner>--<name>/tmp/<key>.<random>.incomplete
// and renamed into place only after the caller's check accepted them, so a crash or a broken
// connection never leaves a file that a later look-up trusts.
// Thread safety: a HubClient is immutable; downloads of the same file in one process are
// serialised, different files run in parallel.
#pragma once

#include "reelkit/util/errors.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace reelkit::models {

// The hub refused a request, the network failed, the cache could not be written, or the cache is
// in the data a move is carrying away.
class HubError : public Error {
 public:
  explicit HubError(const std::string& message) : Error(ErrorKind::unavailable, message) {}
  // A download that failed on its way: the file fetched (its name in the repository) and why,
  // in words a user reads ("no network connection", or the transfer's own sentence).
  HubError(const std::string& message, std::string file_, std::string reason_)
      : Error(ErrorKind::unavailable, message), file(std::move(file_)), reason(std::move(reason_)) {}
  std::string file;
  std::string reason;
};

inline constexpr const char* DEFAULT_HUB_ENDPOINT = "https://huggingface.co";

class HubClient {
 public:
  explicit HubClient(std::string endpoint = DEFAULT_HUB_ENDPOINT);

  const std::string& endpoint() const { return endpoint_; }

  // Where the cache keeps the file. Throws HubError for a repository id, revision or file path
  // that could leave the cache folder.
  static std::filesystem::path cache_path(const std::filesystem::path& cache_dir,
                                          const std::string& repo, const std::string& file,
                                          const std::string& revision);

  // The cached file's path when the cache holds it at that revision; never uses the network.
  std::optional<std::filesystem::path> cached(const std::string& repo, const std::string& file,
                                              const std::string& revision,
                                              const std::filesystem::path& cache_dir) const;

  struct Fetched {
    std::filesystem::path path;
    bool downloaded = false;  // false: found in the cache without network access
  };

  // The cached file, or a fresh download of it. `accept` is called with the complete
  // temporary file before it is renamed into the cache; when it throws, the temporary file is
  // removed and its error passes through. No download starts, and nothing is made, in a cache
  // folder a data move is carrying away (see move_stage).
  Fetched fetch(const std::string& repo, const std::string& file, const std::string& revision,
                const std::filesystem::path& cache_dir,
                const std::function<void(const std::filesystem::path&)>& accept = nullptr) const;

 private:
  std::string endpoint_;
};

// The client on the public hub.
const HubClient& default_hub();

// While one lives on a thread, a fetch there that would go to the network throws
// HubError(`sentence`) at once instead (a file the cache holds is still found). Set around work
// that may or may not reach for a model whose download failed lately: the work fails with that
// failure when it does, and runs as usual when it does not. Scopes nest; not movable.
class DownloadsRefused {
 public:
  explicit DownloadsRefused(std::string sentence);
  ~DownloadsRefused();
  DownloadsRefused(const DownloadsRefused&) = delete;
  DownloadsRefused& operator=(const DownloadsRefused&) = delete;

 private:
  std::string sentence_;
  const std::string* previous_;
};

}  // namespace reelkit::models
