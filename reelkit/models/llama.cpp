/*
 * Settles which llama-server program to run, which model files it loads and which loopback port it
 * gets. server_binary turns the platform into a key and the key into an archive and digest, then
 * takes the first source that applies: the environment, an installed build, a shipped program when
 * there is no digest, or a download that is verified, extracted and renamed into place. model_file
 * goes through the hub client and supplies the digest check as a callback. Platform, build,
 * address and shipped folders are looked up in one mutex-guarded set of overrides before the
 * built-in values, which is how the testing functions redirect an installation.
 */
#include "reelkit/models/llama.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "reelkit/models/hashes.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::models::llama {

namespace fs = std::filesystem;

// The digests are those of the release's assets; they stay empty until pinned, and an empty
// digest refuses the download (set RK_LLAMA_SERVER to use a build of one's own meanwhile).
const std::map<PlatformKey, Build> BUILDS = {
    {{"win32", "x64"}, {"llama-b11445-bin-win-vulkan-x64.zip", ""}},
    {{"darwin", "arm64"}, {"llama-b11445-bin-macos-arm64.tar.gz", ""}},
    {{"darwin", "x64"}, {"llama-b11445-bin-macos-x64.tar.gz", ""}},
    {{"linux", "x64"}, {"llama-b11445-bin-ubuntu-vulkan-x64.tar.gz", ""}},
};

const char* const URL = "https://github.com/ggml-org/llama.cpp/releases/download/{tag}/{asset}";

namespace {

util::Logger log() { return util::get_logger("reelkit.providers.llama"); }

// Held from the look for an installed program until the installation ends, so a second caller
// waits and then finds what the first one installed. The overrides mutex is taken while this one
// is held, never the other way round.
std::mutex g_binary_lock;

struct Overrides {
  std::mutex m;
  std::optional<std::string> url;
  std::optional<PlatformKey> platform;
  // A key mapped to nullopt means "no build for this platform"; a key that is absent falls back to
  // BUILDS.
  std::map<PlatformKey, std::optional<Build>> builds;
  std::optional<std::vector<fs::path>> shipped_roots;
};
Overrides& overrides() {
  static Overrides o;
  return o;
}

// The link names the running executable whatever the working directory is. When it can't be read,
// the empty path makes shipped_roots return no folders.
fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

std::vector<fs::path> shipped_roots() {
  {
    auto& o = overrides();
    std::lock_guard g(o.m);
    if (o.shipped_roots) return *o.shipped_roots;
  }
  std::vector<fs::path> out;
  fs::path dir = program_dir();
  if (!dir.empty()) {
    // For a program in /opt/agent/bin this searches /opt/agent/deps first, then
    // /opt/agent/bin/deps.
    out.push_back(dir.parent_path() / "deps");
    out.push_back(dir / "deps");
  }
  return out;
}

std::optional<fs::path> shipped_program(const std::string& name) {
  for (const auto& root : shipped_roots()) {
    fs::path p = root / "llama.cpp" / name;
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::optional<Build> build_for(const PlatformKey& key) {
  {
    auto& o = overrides();
    std::lock_guard g(o.m);
    auto it = o.builds.find(key);
    if (it != o.builds.end()) return it->second;
  }
  auto it = BUILDS.find(key);
  if (it == BUILDS.end()) return std::nullopt;
  return it->second;
}

std::string url_template() {
  auto& o = overrides();
  std::lock_guard g(o.m);
  return o.url.value_or(URL);
}

std::string fill(std::string text, const std::string& name, const std::string& value) {
  std::string key = "{" + name + "}";
  // The search resumes behind the inserted value, so a value that itself contains the key can't
  // loop forever.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// Removes `dir` when it is an empty folder; anything else stays.
void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  // Should a file arrive after the emptiness test, it survives: fs::remove fails on a folder that
  // is not empty, and the error is dropped.
  if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec)) fs::remove(dir, ec);
}

// The first file named `name` in `root` or below, in the walk's order; links are not followed.
std::optional<fs::path> find_program(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so the separate link test is what leaves out a link bearing
    // the program's name.
    if (it->path().filename() == name && it->is_regular_file(ec) && !it->is_symlink(ec)) return it->path();
  }
  return std::nullopt;
}

}  // namespace

// "Linux" with "aarch64" gives {"linux", "arm64"}, which BUILDS lacks, so server_binary throws
// unless an override adds it. An unknown system name passes through in lower case and likewise
// finds no build.
PlatformKey platform_key_for(const std::string& system, const std::string& machine) {
  std::string os = util::ascii_lower(system);
  if (os == "windows" || os == "win32") os = "win32";
  else if (os == "darwin") os = "darwin";
  else if (os == "linux") os = "linux";
  std::string arch = util::ascii_lower(machine);
  arch = (arch == "arm64" || arch == "aarch64") ? "arm64" : "x64";
  return {os, arch};
}

PlatformKey platform_key() {
  {
    auto& o = overrides();
    std::lock_guard g(o.m);
    if (o.platform) return *o.platform;
  }
  struct utsname u {};
  if (uname(&u) != 0) return {"linux", "x64"};
  return platform_key_for(u.sysname, u.machine);
}

std::string program_name(const std::string& system) {
  return system == "win32" ? "llama-server.exe" : "llama-server";
}

fs::path server_binary(const fs::path& models_dir, double min_free_gb) {
  // Read before the platform lookup, so it also works where no build exists.
  if (const char* env = std::getenv("RK_LLAMA_SERVER"); env != nullptr && *env != '\0') return fs::path(env);

  PlatformKey key = platform_key();
  auto build = build_for(key);
  if (!build) throw LlamaUnavailable("no llama.cpp build for " + key.first + "/" + key.second);

  fs::path parent = models_dir / "llama.cpp";
  fs::path build_dir = parent / TAG;
  fs::path program = build_dir / program_name(key.first);

  std::lock_guard guard(g_binary_lock);
  std::error_code ec;
  if (fs::is_regular_file(program, ec)) return program;

  if (build->sha256.empty()) {
    // No checked release to fetch: a build that came with the agent (setup compiles one from
    // source into deps/) serves instead.
    if (auto shipped = shipped_program(program_name(key.first))) return *shipped;
    throw LlamaUnavailable("no checksum known for the llama.cpp download " + build->asset +
                           "; set RK_LLAMA_SERVER to a llama-server program to use the model server");
  }

  // Runs before the folder is created, because the clean-up below is not yet in place to remove
  // it.
  ensure_free(models_dir, INSTALL_BYTES, min_free_gb, INSTALL_WHAT);
  fs::create_directories(parent);

  fs::path archive = parent / build->asset;
  fs::path part = parent / (std::string(TAG) + ".part");
  log()->info("downloading llama.cpp {}", build->asset);

  // Whatever happens from here on, the archive goes; on failure the extraction folder and an
  // empty llama.cpp folder go too, so a refused download leaves nothing behind.
  bool installed = false;
  // Reads `installed` through a reference at scope exit, so only a run that reaches the last step
  // keeps its folders. The archive goes first, or the parent could not be empty. A parent that
  // holds another release stays. Errors go to `e`, since throwing while another exception unwinds
  // would end the process.
  struct Cleanup {
    const fs::path& archive;
    const fs::path& part;
    const fs::path& parent;
    bool& installed;
    ~Cleanup() {
      std::error_code e;
      fs::remove(archive, e);
      if (!installed) {
        fs::remove_all(part, e);
        remove_if_empty(parent);
      }
    }
  } cleanup{archive, part, parent, installed};

  detail::download(fill(fill(url_template(), "tag", TAG), "asset", build->asset), archive);

  if (sha256(archive) != build->sha256) throw LlamaUnavailable("llama.cpp download failed its checksum");

  // A run that was cut off may have left this folder, and extract_archive needs a destination that
  // doesn't exist.
  fs::remove_all(part, ec);
  // The length test keeps the subtraction from wrapping on names shorter than four characters.
  bool zip = build->asset.size() >= 4 && build->asset.compare(build->asset.size() - 4, 4, ".zip") == 0;
  detail::extract_archive(archive, part, zip);

  auto found = find_program(part, program_name(key.first));
  if (!found) throw LlamaUnavailable("llama-server missing from the llama.cpp download");

  // A rename can't replace a folder that has content, so an old one without the program is cleared
  // first.
  fs::remove_all(build_dir, ec);
  // Moves the whole folder around the program, so files beside it come along and outer levels drop
  // away: <TAG>.part/x/llama-server becomes <TAG>/llama-server. If the program lies at the top,
  // the .part folder itself is moved and the next removal finds nothing.
  fs::rename(found->parent_path(), build_dir);
  fs::remove_all(part, ec);
  if (key.first != "win32") {
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  installed = true;
  return program;
}

fs::path model_file(const fs::path& models_dir, const GgufModel& m, const std::string& which,
                    double min_free_gb, int64_t download_mb, const HubClient& hub) {
  bool model = which == "model";
  if (!model && !m.has_mmproj()) throw LlamaUnavailable(m.file + " has no vision projector");
  const std::string& file = model ? m.file : *m.mmproj;
  // A projector without a digest becomes an empty string here, which still allows a cached copy
  // but refuses a download.
  std::string digest = model ? m.sha256 : m.mmproj_sha256.value_or("");
  int64_t size_mb = model ? m.size_mb : m.mmproj_mb;
  if (size_mb == 0) size_mb = download_mb;

  if (auto hit = hub.cached(m.repo, file, m.revision, models_dir)) return *hit;

  // A file whose digest is not pinned is never fetched: nothing could tell a changed file.
  if (digest.empty())
    throw LlamaUnavailable("no checksum known for " + m.repo + "/" + file + ": it can't be downloaded");

  // The shift turns mebibytes into bytes: 3 << 20 is 3145728.
  ensure_free(models_dir, size_mb << 20, min_free_gb, "downloading " + file);
  // The check runs on the temporary path the hub client hands over and reports a mismatch by
  // throwing.
  auto fetched = hub.fetch(m.repo, file, m.revision, models_dir, [&](const fs::path& tmp) {
    if (sha256(tmp) != digest) throw LlamaUnavailable(file + " failed its checksum");
  });
  return fetched.path;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("couldn't open a socket for a free port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname then writes the chosen port into addr in network
  // byte order, hence the ntohs at the end.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("couldn't find a free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace testing {

void set_url(const std::optional<std::string>& url_template) {
  auto& o = overrides();
  std::lock_guard g(o.m);
  o.url = url_template;
}

void set_platform(const std::optional<PlatformKey>& key) {
  auto& o = overrides();
  std::lock_guard g(o.m);
  o.platform = key;
}

// Passing nullopt makes the platform count as unsupported; only reset() brings the BUILDS entry
// back.
void set_build(const PlatformKey& key, const std::optional<Build>& build) {
  auto& o = overrides();
  std::lock_guard g(o.m);
  o.builds[key] = build;
}

void reset() {
  auto& o = overrides();
  std::lock_guard g(o.m);
  o.url.reset();
  o.platform.reset();
  o.builds.clear();
  o.shipped_roots.reset();
}

// An empty list searches nowhere, while nullopt restores the folders beside the program.
void set_shipped_roots(const std::optional<std::vector<fs::path>>& roots) {
  auto& o = overrides();
  std::lock_guard g(o.m);
  o.shipped_roots = roots;
}

}  // namespace testing

}  // namespace reelkit::models::llama
