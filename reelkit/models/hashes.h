// Verified model downloads: every model file fetched from the hub must match a SHA-256 digest
// built into the agent, so a changed repository or content network cannot hand the agent a
// different model under a pinned revision. A file without a digest is refused before anything
// is fetched.
// Thread safety: the table is constant (plus digests registered by tests, under a lock);
// calls for different files may run at once.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "reelkit/models/hub.h"

namespace reelkit::models {

// (repository id, file path in the repository) -> 64 lower-case hex digits. Keys hold no
// revision: each file has the one digest of the revision its provider pins.
extern const std::map<std::pair<std::string, std::string>, std::string> SHA256;

// The digest of a file's bytes, read 1 MiB at a time, as lower-case hex.
std::string sha256(const std::filesystem::path& path);

// The digest the agent expects for (repo, name), none when there is none (or it is empty).
std::optional<std::string> expected_sha256(const std::string& repo, const std::string& name);

// The local path of the verified file in the hub cache under `cache_dir`; downloads it when the
// cache lacks it. Throws std::runtime_error "no checksum known for <repo>/<name>: add it to
// hashes" before any network use, "<name> failed its checksum; download it again" on a
// mismatch (the bad file is gone), and passes the hub client's errors through.
std::string checked_download(const std::string& repo, const std::string& name,
                             const std::string& revision, const std::string& cache_dir,
                             const HubClient& hub = default_hub());

namespace testing {
// Lets tests pin digests for their stand-in files; never called by the agent.
void register_sha256(const std::string& repo, const std::string& name, const std::string& digest);
void forget_sha256(const std::string& repo, const std::string& name);
}  // namespace testing

}  // namespace reelkit::models
