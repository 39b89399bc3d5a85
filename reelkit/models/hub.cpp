/*
 * Finds model files in a cache folder and downloads the missing ones over HTTP. A fetch validates
 * its names while building the cache path, looks in the cache, takes a lock for that one file,
 * looks again, then downloads to a temporary file, has the caller check it and renames it into
 * place. Two things can stop it before the network is used: a DownloadsRefused scope on the
 * calling thread and a data move under way in the cache folder. Failures of these steps surface as
 * HubError, while errors from the caller's check pass through unchanged.
 */
#include "reelkit/models/hub.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "reelkit/models/file_download.h"
#include "reelkit/settings/storage_move.h"
#include "reelkit/util/branding.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/version.h"

namespace reelkit::models {

namespace {

namespace fs = std::filesystem;

// Guards the parts that become a single folder name: owner, repository name and revision. Dots are
// allowed inside a name, so "." and ".." need their own refusal or they would step through the
// folder tree.
bool plain_name(const std::string& segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (char c : segment) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Splits at the first slash. A second one stays in the name part and fails plain_name, so "a/b/c"
// is refused, as are "a" and "a/".
std::pair<std::string, std::string> split_repo(const std::string& repo) {
  size_t slash = repo.find('/');
  if (slash == std::string::npos || !plain_name(repo.substr(0, slash)) ||
      !plain_name(repo.substr(slash + 1)))
    throw HubError("not a model repository id: \"" + repo + "\"");
  return {repo.substr(0, slash), repo.substr(slash + 1)};
}

// Unlike a repository id, a file may lie in subfolders: "onnx/model.onnx" gives "onnx" and
// "model.onnx". A leading, doubled or trailing slash yields an empty segment and is refused.
std::vector<std::string> split_file(const std::string& file) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    size_t slash = file.find('/', start);
    std::string segment = file.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string::npos ||
        segment.find('\0') != std::string::npos)
      throw HubError("not a file path inside a repository: \"" + file + "\"");
    segments.push_back(segment);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

fs::path repo_folder(const fs::path& cache_dir, const std::string& repo) {
  auto [owner, name] = split_repo(repo);
  return cache_dir / ("models--" + owner + "--" + name);
}

// Transfers may start on several threads at once, and libcurl's global set-up has to be finished
// before any of them makes a handle.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string escape(CURL* curl, const std::string& text) {
  char* out = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
  if (out == nullptr) throw HubError("couldn't escape \"" + text + "\"");
  std::string s = out;
  curl_free(out);
  return s;
}

// One download at a time per cache file within this process.
std::shared_ptr<std::mutex> file_lock(const std::string& key) {
  // The map holds weak pointers, so a mutex lives just as long as some fetch holds or waits for
  // it. An expired entry gets a new mutex on the next request. The guard is held for this look-up
  // alone, never during a download.
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard g(guard);
  auto& weak = locks[key];
  auto lock = weak.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    weak = lock;
  }
  return lock;
}

// Turns a failed transfer step into a HubError. Only a failure of the transfer itself carries the
// file name and a reason for the user; failures to open or close the target leave the switch and
// are reported as a write error.
void download_to(const std::string& url, const fs::path& target, const std::string& what, const std::string& file) {
  auto failed = download_file(url, target);
  if (!failed) return;
  switch (failed->step) {
    case DownloadStep::start:
      throw HubError("couldn't start a download of " + what);
    case DownloadStep::transfer:
      throw HubError("couldn't download " + what + ": " + failed->detail, fs::path(file).filename().string(),
                     failed->offline ? "no network connection" : failed->detail);
    case DownloadStep::open_target:
    case DownloadStep::close_target:
      break;
  }
  throw HubError("couldn't write " + target.string() + " for " + what);
}

}  // namespace

namespace {
// Points at the sentence of the innermost DownloadsRefused on this thread, null when there is
// none. Being thread-local, it leaves fetches on other threads alone.
thread_local const std::string* refused_downloads = nullptr;
}  // namespace

DownloadsRefused::DownloadsRefused(std::string sentence)
    : sentence_(std::move(sentence)), previous_(refused_downloads) {
  // The pointer refers to this object's own member, which is why the object must stay at its
  // address while it lives.
  refused_downloads = &sentence_;
}

DownloadsRefused::~DownloadsRefused() { refused_downloads = previous_; }

HubClient::HubClient(std::string endpoint) : endpoint_(std::move(endpoint)) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

fs::path HubClient::cache_path(const fs::path& cache_dir, const std::string& repo,
                               const std::string& file, const std::string& revision) {
  if (!plain_name(revision)) throw HubError("not a revision: \"" + revision + "\"");
  fs::path path = repo_folder(cache_dir, repo) / "snapshots" / revision;
  for (const auto& segment : split_file(file)) path /= segment;
  return path;
}

std::optional<fs::path> HubClient::cached(const std::string& repo, const std::string& file,
                                          const std::string& revision,
                                          const fs::path& cache_dir) const {
  fs::path path = cache_path(cache_dir, repo, file, revision);
  std::error_code ec;
  // With the error code form, a path that cannot be examined counts as not cached instead of
  // throwing.
  if (fs::is_regular_file(path, ec)) return path;
  return std::nullopt;
}

HubClient::Fetched HubClient::fetch(const std::string& repo, const std::string& file,
                                    const std::string& revision, const fs::path& cache_dir,
                                    const std::function<void(const fs::path&)>& accept) const {
  fs::path target = cache_path(cache_dir, repo, file, revision);
  // Tested before the file lock is taken, so a thread that may not download does not wait for
  // another thread's download of the same file.
  if (refused_downloads) {
    if (auto hit = cached(repo, file, revision, cache_dir)) return {*hit, false};
    throw HubError(*refused_downloads);
  }
  auto lock = file_lock(target.string());
  std::lock_guard g(*lock);
  // A thread that waited for the lock finds here the file the previous holder downloaded, and does
  // not fetch it a second time.
  if (auto hit = cached(repo, file, revision, cache_dir)) return {*hit, false};
  // A search admitted before a data move may load its model during the move or after it: a
  // download then would land in a folder being copied (and fail the copy, or be left behind) or
  // make the models folder again at the place the data left.
  if (move_stage(cache_dir) != MoveStage::none) {
    const std::string app = branding::APP_NAME;
    throw HubError(app + " is moving its data to another folder: " + repo + " is downloaded there once " + app +
                   " has started again.");
  }

  init_curl();
  std::string what = repo + "/" + file + " at " + revision;
  fs::path tmp_dir = repo_folder(cache_dir, repo) / "tmp";
  // A flat name for a file that may lie in subfolders. It depends on revision and path alone, so a
  // later attempt recognises the leftovers of an earlier one by this prefix.
  std::string key = util::sha1_hex(revision + "/" + file).substr(0, 16);
  std::error_code ec;
  fs::create_directories(tmp_dir, ec);
  if (ec) throw HubError("couldn't create " + tmp_dir.string() + ": " + ec.message());
  // Leftovers of this file from a download that was killed are never trusted; clear them.
  for (const auto& entry : fs::directory_iterator(tmp_dir, ec)) {
    if (entry.path().filename().string().rfind(key + ".", 0) == 0) fs::remove(entry.path(), ec);
  }
  fs::path tmp = tmp_dir / (key + "." + util::token_urlsafe(6) + ".incomplete");

  std::string url;
  {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw HubError("couldn't start a download of " + what);
    url = endpoint_ + "/" + repo + "/resolve/" + escape(curl, revision) + "/";
    auto segments = split_file(file);
    // Segments are escaped one at a time so that the slashes between them remain separators in the
    // URL.
    for (size_t i = 0; i < segments.size(); ++i) url += (i ? "/" : "") + escape(curl, segments[i]);
    curl_easy_cleanup(curl);
  }
  try {
    download_to(url, tmp, what, file);
    if (accept) accept(tmp);
    // The snapshot folder is made after the check has passed, so a refused download leaves no
    // empty one behind. The temporary folder lies in the same repository folder, which normally
    // keeps the rename within one filesystem.
    fs::create_directories(target.parent_path());
    fs::rename(tmp, target);
  } catch (...) {
    // The error code form keeps a failed removal from replacing the error that is being passed on.
    fs::remove(tmp, ec);
    throw;
  }
  return {target, true};
}

const HubClient& default_hub() {
  // RK_HUB_ENDPOINT names a mirror of the hub; every file is still checked against its pinned
  // digest, so a mirror can withhold a model but never change one.
  static const HubClient hub = [] {
    // Read once, at the first call; later changes to the variable have no effect. An empty value
    // counts as unset.
    const char* mirror = std::getenv("RK_HUB_ENDPOINT");
    return mirror && *mirror ? HubClient(mirror) : HubClient();
  }();
  return hub;
}

}  // namespace reelkit::models
