/*
 * Decides whether an address may go to the browser, and hands addresses over. may_open filters
 * characters, parses what is left, demands https with a host and neither user info nor port, then
 * accepts the web site's host or a video host whose path names a permitted page. open_in_browser
 * does not run that check itself, so it has to come first. The replaceable opener is the one piece
 * of shared mutable state, read and swapped under its mutex.
 */
#include "reelkit/account/pages.h"

#include <arpa/inet.h>

#include <mutex>
#include <optional>

#include "reelkit/util/log.h"
#include "reelkit/util/process.h"
#include "reelkit/util/text.h"

namespace reelkit::account {

namespace {

// YouTube's public hosts.
const char* const VIDEO_SITE_HOSTS[] = {"youtube.com", "www.youtube.com", "m.youtube.com"};
const char* const VIDEO_SHORT_LINK_HOST = "youtu.be";

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  bool has_userinfo = false;
  // Stays false for a bare "host:", since an empty port means the default one.
  bool has_port = false;
  std::string path;  // without the last segment's parameters
};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Splits an absolute URL as a standard parser does (scheme, //authority, path, ?query,
// #fragment); none when it cannot be parsed.
std::optional<Url> parse(const std::string& text) {
  Url u;
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !ascii_alpha(text[0])) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  u.scheme = util::lower(text.substr(0, colon));
  std::string rest = text.substr(colon + 1);
  std::string netloc;
  if (rest.rfind("//", 0) == 0) {
    size_t end = rest.find_first_of("/?#", 2);
    netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  size_t path_end = rest.find_first_of("?#");
  std::string path = rest.substr(0, path_end);
  // Parameters of the last segment (";...") are not part of the path.
  size_t last_slash = path.rfind('/');
  // The search starts at the last slash, so a ";" in an earlier segment stays: "/a;b/c;d" gives
  // "/a;b/c".
  size_t semi = path.find(';', last_slash == std::string::npos ? 0 : last_slash);
  if (semi != std::string::npos) path.resize(semi);
  u.path = path;

  size_t at = netloc.rfind('@');
  if (at != std::string::npos) {
    u.has_userinfo = true;
    netloc = netloc.substr(at + 1);
  }
  std::string hostport = netloc, port;
  bool bracketed = false;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string inside = hostport.substr(1, close - 1);
    in6_addr addr{};
    // inet_pton does not take a zone suffix, so the part from "%" on is left out of the check but
    // kept in the host.
    std::string addr_part = inside.substr(0, inside.find('%'));
    if (inet_pton(AF_INET6, addr_part.c_str(), &addr) != 1) return std::nullopt;
    u.host = util::lower(inside);
    bracketed = true;
    std::string after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      u.has_port = !port.empty();
    }
  } else {
    if (hostport.find_first_of("[]") != std::string::npos) return std::nullopt;
    size_t c = hostport.rfind(':');
    if (c != std::string::npos) {
      port = hostport.substr(c + 1);
      hostport.resize(c);
      u.has_port = !port.empty();
    }
    u.host = util::lower(hostport);
  }
  (void)bracketed;
  if (u.has_port) {
    // The length is checked first so that std::stol cannot overflow; five digits can still be too
    // large, as 70000 is.
    if (port.size() > 5) return std::nullopt;
    for (char c : port)
      if (!ascii_digit(c)) return std::nullopt;
    if (std::stol(port) > 65535) return std::nullopt;
  }
  return u;
}

std::mutex opener_mutex;
BrowserOpener opener;

void platform_open(const std::string& url) {
  try {
    util::spawn_detached({"xdg-open", url});
  } catch (const std::exception& e) {
    util::get_logger("reelkit.account")->warn("couldn't open a page in the browser: {}", e.what());
  }
}

// A browser resolves "." and ".." segments (percent-encoded dots too) before it asks for the
// page, so a path holding one can name another page than the one checked.
bool has_dot_segment(const std::string& path) {
  size_t start = 0;
  // Compares whole pieces between slashes, so "/watch/.." is caught while "/a..b" passes. After
  // the last piece start becomes size + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = util::ascii_lower(path.substr(start, end - start));
    for (const char* dots : {".", "..", "%2e", ".%2e", "%2e.", "%2e%2e"})
      if (seg == dots) return true;
    start = end + 1;
  }
  return false;
}

// The path begins with the whole word: "/watch" passes "/watch" and "/watch/x", not "/watchevil".
bool begins_with_word(const std::string& path, const std::string& word) {
  if (path.rfind(word, 0) != 0) return false;
  // A word ending in "/" already closes its segment, so "/embed/" passes "/embed/x". The index is
  // in range because equal lengths were accepted just before.
  return path.size() == word.size() || word.back() == '/' || path[word.size()] == '/';
}

}  // namespace

bool may_open(const std::string& url, const std::string& website) {
  for (unsigned char c : url) {
    if (c == '\\' || c == '@' || c <= 0x20 || c == 0x7F) return false;  // white space, line breaks, controls
    if (c >= 0x80) return false;
  }
  auto u = parse(url);
  if (!u || u->scheme != "https") return false;
  if (u->host.empty() || u->has_userinfo || u->has_port) return false;
  if (!website.empty()) {
    auto site = parse(website);
    // Hosts must be equal, so a subdomain does not match, and a website setting without a scheme
    // yields no host and matches nothing. A match accepts whatever path follows, so the
    // dot-segment check below serves only the hosts whose paths are limited.
    if (site && !site->host.empty() && site->host == u->host) return true;
  }
  if (has_dot_segment(u->path)) return false;
  for (const char* host : VIDEO_SITE_HOSTS) {
    if (u->host != host) continue;
    const std::string& p = u->path;
    return begins_with_word(p, "/watch") || begins_with_word(p, "/embed/") || begins_with_word(p, "/shorts/") ||
           begins_with_word(p, "/playlist");
  }
  // Takes exactly one non-empty segment: "/abc" passes, while "/", "/abc/" and "/abc/x" do not.
  if (u->host == VIDEO_SHORT_LINK_HOST)
    return u->path.size() > 1 && u->path[0] == '/' && u->path.find('/', 1) == std::string::npos;
  return false;
}

void open_in_browser(const std::string& url) {
  BrowserOpener chosen;
  {
    // Copied under the lock and called after its release, so a slow opener holds up nobody
    // replacing it, and an opener may itself call set_browser_opener without a deadlock.
    std::lock_guard lock(opener_mutex);
    chosen = opener;
  }
  if (chosen)
    chosen(url);
  else
    platform_open(url);
}

BrowserOpener set_browser_opener(BrowserOpener replacement) {
  std::lock_guard lock(opener_mutex);
  BrowserOpener previous = std::move(opener);
  opener = std::move(replacement);
  return previous;
}

}  // namespace reelkit::account
