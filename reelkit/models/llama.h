// What a local model server needs before it can start: the llama-server program (a pinned
// llama.cpp release build installed once below the models folder, or the program that
// RK_LLAMA_SERVER names), the pinned GGUF model files in the model-hub cache, and a free
// loopback port. The processes themselves are LlamaServer's (reelkit/models/llama_server.h).
//
// Files below the models folder:
//   llama.cpp/<TAG>/llama-server      the installed build (its presence marks completion)
//   llama.cpp/<asset>                 the archive, only while an installation runs
//   llama.cpp/<TAG>.part              the extraction folder, only while an installation runs
// An installation downloads to the archive name, checks its SHA-256, extracts into the .part
// folder with every entry kept inside it, and only then moves the program's folder into place.
// A build without a known digest is never downloaded.
//
// Thread safety: every function may be called from any thread; server_binary serialises
// installations with one process-wide lock, so servers starting together install once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/models/hub.h"
#include "reelkit/util/errors.h"

namespace reelkit::models {

// One pinned GGUF model on the model hub, with its vision projector for vision models.
struct GgufModel {
  std::string repo;
  std::string revision;
  std::string file;
  std::string sha256;
  std::optional<std::string> mmproj;
  std::optional<std::string> mmproj_sha256;
  int64_t size_mb = 0;   // 0: no size given
  int64_t mmproj_mb = 0;

  bool has_mmproj() const { return mmproj && !mmproj->empty(); }
  bool operator==(const GgufModel&) const = default;
};

// llama.cpp cannot run here: no build for this PC, a download refused or failing its check,
// a server that does not start.
class LlamaUnavailable : public Error {
 public:
  explicit LlamaUnavailable(const std::string& message) : Error(ErrorKind::unavailable, message) {}
};

namespace llama {

// The pinned llama.cpp release; it names the build folder and every archive.
inline constexpr const char* TAG = "b11445";
// Seconds a starting server may take to answer /health with 200.
inline constexpr double START_TIMEOUT = 120;
// Free space an installation asks for, and what the sentence calls it.
inline constexpr int64_t INSTALL_BYTES = 209715200;
inline constexpr const char* INSTALL_WHAT = "downloading llama.cpp";

// (operating system, architecture): ("win32" | "darwin" | "linux", "x64" | "arm64").
using PlatformKey = std::pair<std::string, std::string>;

struct Build {
  std::string asset;   // the archive's asset name in the release
  std::string sha256;  // 64 lower-case hex digits; empty: not pinned yet, never downloaded
};

// The pinned archives by platform key.
extern const std::map<PlatformKey, Build> BUILDS;
// The release download address; {tag} and {asset} are filled in.
extern const char* const URL;

// This machine's key into BUILDS.
PlatformKey platform_key();
// The key for a platform name and machine name as the system reports them
// ("aarch64"/"arm64" -> "arm64", everything else -> "x64").
PlatformKey platform_key_for(const std::string& system, const std::string& machine);

// The program's file name on this platform ("llama-server" here).
std::string program_name(const std::string& system);

// The path of the llama-server program: RK_LLAMA_SERVER when it is set and not empty (returned
// unchanged, nothing checked), else the pinned build below `models_dir`, installed first when
// missing; while the pinned release has no digest, the build that came with the agent
// (llama.cpp/llama-server in the deps folder beside or above the program's folder) instead. Throws LlamaUnavailable, LowDiskSpace, or the download's error.
std::filesystem::path server_binary(const std::filesystem::path& models_dir, double min_free_gb);

// The local path of the model's file ("model") or projector (any other `which`) in the hub
// cache under `models_dir`, downloaded and checked first when not cached. A cached file is
// returned without a space check, digest or network. Throws LlamaUnavailable (a digest that is
// not pinned, or a mismatch), LowDiskSpace, or the hub client's error.
std::filesystem::path model_file(const std::filesystem::path& models_dir, const GgufModel& m,
                                 const std::string& which, double min_free_gb,
                                 int64_t download_mb, const HubClient& hub = default_hub());

// A TCP port that was free on 127.0.0.1 at the moment of the call (not held).
int free_port();

namespace detail {
// Extracts a ZIP (`zip` true) or tar archive (any compression) into `dest`, which must not
// exist. Refuses, with std::runtime_error naming the entry, absolute paths, ".." parts, links
// whose target leaves `dest`, entries under a link, and device, pipe and socket entries.
// Permissions: owner read/write, execute bits only where the owner had execute.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                     bool zip);
// Downloads `url` to `target` (replaced), giving up a transfer that stalls.
void download(const std::string& url, const std::filesystem::path& target);
}  // namespace detail

namespace testing {
// Replace the release address, the platform key and pinned digests (tests only).
void set_url(const std::optional<std::string>& url_template);
void set_platform(const std::optional<PlatformKey>& key);
void set_build(const PlatformKey& key, const std::optional<Build>& build);
// Folders searched for deps/llama.cpp/llama-server in place of those beside the program.
void set_shipped_roots(const std::optional<std::vector<std::filesystem::path>>& roots);
void reset();
}  // namespace testing

}  // namespace llama
}  // namespace reelkit::models
