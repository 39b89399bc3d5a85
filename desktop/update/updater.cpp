/*
 * Asks the release endpoints whether a newer version exists, brings its package into memory and
 * runs an installer on it. check() passes an endpoint's answer to read_manifest(), which turns it
 * into an Update; download() takes that Update and returns the verified bytes; install() writes
 * them to a temporary folder for the installer. install() does not look at the signature itself,
 * so it must be given what download() returned. fetch() serves both network steps and leaves the
 * HTTP status for its caller to judge.
 */
#include "desktop/update/updater.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "desktop/update/detached.h"
#include "desktop/update/installer.h"
#include "desktop/update/reopen.h"
#include "desktop/update/minisign.h"

namespace reelkit::update {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr size_t MANIFEST_CAP = 1 << 20;
// The size_t cast comes before the shift because 2 << 30 does not fit a 32-bit int.
constexpr size_t PACKAGE_CAP = size_t(2) << 30;

// Where collect() gathers an answer. too_big records that the cap ended the transfer, which curl
// itself reports just as a failed write.
struct Body {
  std::string data;
  size_t cap = 0;
  bool too_big = false;
};

// curl's write callback. Returning fewer bytes than were offered makes curl abort the transfer, so
// the 0 stops an oversized answer at once. The test runs before the append: data never grows past
// cap, and an answer of exactly cap bytes is accepted.
size_t collect(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->data.size() + size * n > body->cap) {
    body->too_big = true;
    return 0;
  }
  body->data.append(ptr, size * n);
  return size * n;
}

// An unlisted status gives an empty text, and download() then reports the bare number.
const char* reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Fetched {
  long status = 0;
  std::string body;
};

// Throws for a refused address, a failed transfer or an answer above cap. A 404 or 500 is returned
// like a 200, so callers must test status before using body.
Fetched fetch(const std::string& url, const char* accept, size_t cap) {
  static std::once_flag init;
  // curl's global setup must run once per process, while fetch() may be entered from several
  // threads and Updaters.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!allowed_address(url)) throw UpdateError("refusing to fetch an update over an insecure address: " + url);
  CURL* curl = curl_easy_init();
  if (!curl) throw UpdateError("could not start an HTTP request");
  Body body{{}, cap, false};
  // Starts zeroed so that an empty text shows curl wrote no detail, and the message falls back to
  // curl_easy_strerror().
  char error[CURL_ERROR_SIZE] = {};
  std::string header = std::string("Accept: ") + accept;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps curl from using signals for its time-outs, which would disturb the other threads of the
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // A redirect may not leave HTTPS (a loopback stand-in may stay on HTTP).
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, url.rfind("https://", 0) == 0 ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Together with the next option this gives up after 60 s below 1 byte per second. There is no
  // limit on the total time, so a slow download may go on as long as data keeps coming.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "reelkit-desktop");
  CURLcode rc = curl_easy_perform(curl);
  Fetched out;
  // Must be read before curl_easy_cleanup() frees the handle. After redirects it is the status of
  // the last answer.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Tested before rc: hitting the cap also makes rc a write error, whose general text would hide
  // the real cause.
  if (body.too_big) throw UpdateError("the answer of " + url + " is too large");
  if (rc != CURLE_OK) throw UpdateError(std::string("error sending request for url (") + url + "): " + (*error ? error : curl_easy_strerror(rc)));
  out.body = std::move(body.data);
  return out;
}

// Makes a plain file name from the last part of the address: "rel/my app.deb?x=1" becomes
// "my_app.deb". Leading dots are dropped, so the result is neither a hidden file nor "..", and a
// name with nothing left becomes "update-package".
std::string safe_file_name(const std::string& url) {
  // Without a slash, npos + 1 wraps to 0 and the whole text is taken.
  std::string name = url.substr(url.find_last_of('/') + 1);
  name = name.substr(0, name.find_first_of("?#"));
  std::string out;
  for (char c : name)
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  while (!out.empty() && out[0] == '.') out.erase(0, 1);
  return out.empty() ? "update-package" : out;
}

}  // namespace

bool allowed_address(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return true;
  // Each prefix includes the character after the host, so a longer host name that begins with
  // "localhost" does not match.
  for (const char* local : {"http://127.0.0.1:", "http://127.0.0.1/", "http://[::1]:", "http://[::1]/",
                            "http://localhost:", "http://localhost/"})
    if (url.rfind(local, 0) == 0) return true;
  return false;
}

// Takes three numbers with an optional leading v: "v1.4.0-rc.2+b7" gives 1, 4, 0 and pre {"rc",
// "2"}. "1.4" and "1.04.0" give none.
std::optional<Version> Version::parse(const std::string& text) {
  std::string t = text;
  if (!t.empty() && (t[0] == 'v' || t[0] == 'V')) t.erase(0, 1);
  // Build metadata goes first, so that the dash in "1.2.3+a-b" does not start a pre-release.
  t = t.substr(0, t.find('+'));
  std::string core = t.substr(0, t.find('-'));
  Version v;
  long* parts[3] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? core.find('.', pos) : core.size();
    if (end == std::string::npos) return std::nullopt;
    std::string n = core.substr(pos, end - pos);
    // Nine digits fit even a 32-bit long, so std::stol below cannot throw.
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (n.size() > 1 && n[0] == '0') return std::nullopt;
    *parts[i] = std::stol(n);
    pos = end + 1;
  }
  if (size_t dash = t.find('-'); dash != std::string::npos) {
    std::string pre = t.substr(dash + 1);
    size_t start = 0;
    while (true) {
      size_t dot = pre.find('.', start);
      // After the last dot the count is huge and substr() stops at the end of the text. "1.0.0-"
      // and "1.0.0-a..b" produce an empty identifier and are refused.
      std::string id = pre.substr(start, dot - start);
      if (id.empty()) return std::nullopt;
      v.pre.push_back(id);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  return v;
}

// Returns -1, 0 or 1. For example 1.0.0-rc.2 < 1.0.0-rc.10 < 1.0.0 < 1.0.1.
int Version::compare(const Version& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  // A pre-release comes before its release.
  if (pre.empty() != o.pre.empty()) return pre.empty() ? 1 : -1;
  for (size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    const auto &a = pre[i], &b = o.pre[i];
    bool an = a.find_first_not_of("0123456789") == std::string::npos;
    bool bn = b.find_first_not_of("0123456789") == std::string::npos;
    if (an && bn) {
      // Numbers are compared as text, the shorter one being smaller, so "9" comes before "10" and
      // a long identifier cannot overflow.
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      if (a != b) return a < b ? -1 : 1;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-rc.
      return an ? -1 : 1;
    } else if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  // With the shared identifiers equal, the longer list wins: rc comes before rc.1.
  if (pre.size() != o.pre.size()) return pre.size() < o.pre.size() ? -1 : 1;
  return 0;
}

Updater Updater::build(const UpdaterConfig& config) {
  // check() relies on this: with no endpoints its loop would not run and it would throw an empty
  // message.
  if (config.endpoints.empty()) throw UpdateError("Updater does not have any endpoints set.");
  return Updater(config);
}

std::optional<Update> Updater::read_manifest(const std::string& text) const {
  const char* invalid = "Could not fetch a valid release JSON from the remote";
  // Parses without exceptions; broken JSON becomes a discarded value, which fails is_object()
  // below.
  json m = json::parse(text, nullptr, false);
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string()) throw UpdateError(invalid);
  auto version = Version::parse(m["version"].get<std::string>());
  auto current = Version::parse(config_.current_version);
  if (!version || !current) throw UpdateError(invalid);
  // Decided before the platform lookup, so a manifest that is not newer gives none even when it
  // lacks this platform.
  if (version->compare(*current) <= 0) return std::nullopt;
  Update u;
  u.version = m["version"].get<std::string>();
  if (m.contains("notes") && m["notes"].is_string()) u.notes = m["notes"].get<std::string>();
  // A manifest without "platforms" carries url and signature at its top level.
  const json* entry = &m;
  if (m.contains("platforms")) {
    if (!m["platforms"].is_object()) throw UpdateError(invalid);
    const json& platforms = m["platforms"];
    // The entry for target and kind is preferred over the one for the target alone.
    std::string with_kind = config_.target + "-" + config_.installer_kind;
    if (platforms.contains(with_kind))
      entry = &platforms[with_kind];
    else if (platforms.contains(config_.target))
      entry = &platforms[config_.target];
    else
      throw UpdateError("the platform `" + config_.target + "` was not found on the response `platforms` object");
    if (!entry->is_object()) throw UpdateError(invalid);
  }
  if (!entry->contains("url") || !(*entry)["url"].is_string())
    throw UpdateError("the `url` field was not set on the updater response");
  if (!entry->contains("signature") || !(*entry)["signature"].is_string())
    throw UpdateError("the `signature` field was not set on the updater response");
  u.url = (*entry)["url"].get<std::string>();
  u.signature = (*entry)["signature"].get<std::string>();
  return u;
}

// The first usable answer decides, "nothing newer" included. An UpdateError moves on to the next
// endpoint, and if none answers properly the last error is the one thrown.
std::optional<Update> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : config_.endpoints) {
    try {
      Fetched f = fetch(endpoint, "application/json", MANIFEST_CAP);
      if (f.status == 204) return std::nullopt;
      if (f.status < 200 || f.status > 299) throw UpdateError("Could not fetch a valid release JSON from the remote");
      return read_manifest(f.body);
    } catch (const UpdateError& e) {
      last_error = e.what();
    }
  }
  throw UpdateError(last_error);
}

std::string Updater::download(const Update& update) const {
  Fetched f = fetch(update.url, "application/octet-stream", PACKAGE_CAP);
  if (f.status < 200 || f.status > 299) {
    std::string reason = reason_phrase(f.status);
    throw UpdateError("Download request failed with status: " + std::to_string(f.status) +
                      (reason.empty() ? "" : " " + reason));
  }
  try {
    // Signature and key are decoded and checked before the bytes are returned; a SignatureError
    // leaves as UpdateError, the type the header promises.
    std::string signature = decode_base64(update.signature, "the update's signature");
    std::string key = decode_base64(config_.public_key, "the updater's public key");
    verify_minisign(f.body, signature, key);
  } catch (const SignatureError& e) {
    throw UpdateError(e.what());
  }
  // A member of a local is not moved on return by itself; without std::move a package of up to 2
  // GiB would be copied.
  return std::move(f.body);
}

void Updater::install(const Update& update, const std::string& package) const {
  const std::string not_installed = "Tavelin " + update.version + " was not installed: ";
  if (config_.install_command.empty()) throw InstallFailed(not_installed + "no installer is set up for this build.");
  std::string base = (fs::temp_directory_path() / "reelkit-update-XXXXXX").string();
  // mkdtemp() replaces the X's inside base, so the real folder name is known only after this call.
  if (!mkdtemp(base.data()))
    throw InstallFailed(not_installed + "the package could not be written (" + os_error_text(errno) + ").");
  const fs::path folder = base;
  // Whatever happens below, the package does not stay behind in the temporary folder.
  struct Removal {
    fs::path folder;
    // Runs on return and on every throw below. The error_code overload keeps a failed removal from
    // throwing out of a destructor.
    ~Removal() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } removal{folder};
  // The installer knows the package by its ending (apt-get installs a file only from a path that
  // ends in ".deb"), whatever the release address calls it.
  std::string name = safe_file_name(update.url);
  const std::string ending = config_.installer_kind.empty() ? "" : "." + config_.installer_kind;
  // "update-package" becomes "update-package.deb" for the kind "deb". With no kind the ending is
  // empty, ends_with() is true and the name stays.
  if (!name.ends_with(ending)) name += ending;
  fs::path file = folder / name;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    if (!out) throw InstallFailed(not_installed + "the package could not be written to " + file.string() + ".");
  }
  chmod(file.c_str(), 0600);
  std::vector<std::string> argv = config_.install_command;
  argv.push_back(file.string());
  // Must be asked before the installer runs, since it is the old version that the watcher is
  // given.
  const std::optional<std::string> before = installed_version(config_.version_query);
  std::optional<Reopener> reopener;
  InstallerEnd end;
  try {
    // The callback receives the installer's pid and starts the watcher on it. A watcher that does
    // not start costs a line on stderr, and the update goes on.
    end = run_installer(argv, folder / "installer.log", [&](pid_t installer) {
      std::string why;
      reopener = Reopener::start(installer, config_.reopen_watcher, config_.reopen_program, folder, before.value_or(""),
                                 config_.version_query, &why);
      if (!reopener && !config_.reopen_watcher.empty())
        std::fprintf(stderr, "Tavelin will not open again by itself after this update: %s\n", why.c_str());
    });
  } catch (const InstallFailed&) {
    // Passes through unchanged, while another UpdateError gets the "was not installed" prefix
    // below.
    throw;
  } catch (const UpdateError& e) {
    throw InstallFailed(not_installed + "the installer could not be started (" + e.what() + ").");
  }
  std::optional<std::string> after;
  // The version is asked again only after an exit with code 0; otherwise after stays none.
  if (end.wait_error == 0 && end.exited && end.code == 0) after = installed_version(config_.version_query);
  const bool installed = counts_as_installed(end, after, update.version);
  // outcome() stands left of the && so that the watcher hears of a failed install too; only the
  // message is limited to successful ones.
  if (reopener && !reopener->outcome(installed) && installed)
    std::fprintf(stderr, "Tavelin will not open again by itself after this update: its watcher has ended\n");
  if (!installed) throw InstallFailed(install_failure_text(end, update.version, after));
}

}  // namespace reelkit::update
