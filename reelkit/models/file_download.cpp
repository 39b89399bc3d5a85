/*
 * Streams one URL into one file through a libcurl handle of its own and turns the outcome into an
 * optional DownloadFailure. While curl_easy_perform runs, it calls back write_to_file for the body
 * and stop_check for progress. The handle and the file are both released before the result is
 * judged, so each path after the transfer leaves nothing open.
 */
#include "reelkit/models/file_download.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>

#include "reelkit/util/branding.h"
#include "reelkit/util/version.h"
#include "reelkit/util/work_children.h"

namespace reelkit::models {

namespace {

constexpr long CONNECT_TIMEOUT_SEC = 30;
constexpr long LOW_SPEED_BYTES = 1024;
constexpr long LOW_SPEED_SEC = 60;
constexpr long MAX_REDIRECTS = 10;

// libcurl expects the number of bytes taken, while fwrite counts items, hence the multiplication.
// A short write, as on a full disk, returns less than was offered, and libcurl then aborts the
// transfer with an error.
size_t write_to_file(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

// Called at least once a second while the transfer lasts: a stop of the agent ends a model
// download of hundreds of megabytes here instead of waiting for it.
int stop_check(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return util::work_stopped() ? 1 : 0; }

}  // namespace

std::optional<DownloadFailure> download_file(const std::string& url, const std::filesystem::path& target,
                                             const char* redirect_protocols) {
  // A file of a model with several is not started once the agent is stopping.
  if (util::work_stopped()) return DownloadFailure{DownloadStep::transfer, "the agent is stopping"};
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // "w" empties an existing target at once, so its old content is gone even if the transfer then
  // fails. "e" closes the descriptor in any program the process executes meanwhile.
  std::FILE* file = std::fopen(target.c_str(), "wbe");
  if (file == nullptr) return DownloadFailure{DownloadStep::open_target, {}};
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    std::fclose(file);
    return DownloadFailure{DownloadStep::start, {}};
  }
  // libcurl writes here during the transfer, so the buffer must live as long as the handle. An
  // empty string afterwards means that it left no detail, and the general text for the code is
  // used.
  char error[CURL_ERROR_SIZE] = {0};
  std::string agent = std::string(branding::APP_NAME) + "/" + VERSION;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SEC);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_SEC);
  // Without this, the body of a 404 answer would be written to the target and reported as a
  // success.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for its timeouts, since signals affect the whole process and
  // not just this thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_check);
  // Progress reports are off by default; unless they are switched on here, stop_check is never
  // called.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Closing flushes the last buffered bytes, so a write error may show up only now. A transfer
  // error still takes precedence in the report.
  bool closed = std::fclose(file) == 0;
  if (code != CURLE_OK) {
    std::string detail = error[0] != '\0' ? error : curl_easy_strerror(code);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    // A connection attempt that times out has a different code, so it is reported with offline
    // false.
    const bool offline = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
                         code == CURLE_COULDNT_CONNECT;
    return DownloadFailure{DownloadStep::transfer, detail, offline};
  }
  if (!closed) return DownloadFailure{DownloadStep::close_target, {}};
  return std::nullopt;
}

}  // namespace reelkit::models
