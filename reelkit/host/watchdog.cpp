/*
 * Checks the agent's health URL at intervals and calls for a restart after a run of failed checks.
 * The loop in watch waits on the stop event, runs the given check or the built-in HTTP probe, and
 * counts misses in a row; at the limit it saves the thread stacks, then calls restart and returns.
 * The probe is a small HTTP client on a non-blocking socket that polls before each transfer. A
 * stack dump that fails with a standard exception is logged and does not hold up the restart.
 */
#include "reelkit/host/watchdog.h"
#include "reelkit/util/fs.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>

#include "reelkit/host/crash.h"
#include "reelkit/host/stacks.h"
#include "reelkit/util/log.h"

namespace reelkit::watchdog {

namespace fs = std::filesystem;

namespace {

util::Logger logger() { return util::get_logger("reelkit.watchdog"); }

// The host is stored without IPv6 brackets, the port as text for getaddrinfo, and the base path
// without a trailing slash.
struct Address {
  std::string host;
  std::string port;
  std::string base_path;
};

// After the scheme, "box:81/app/" gives host "box", port "81" and base path "/app"; without a
// colon the port is 80. Other schemes, https included, give none.
std::optional<Address> parse_url(const std::string& url) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  Address a;
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  a.base_path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!a.base_path.empty() && a.base_path.back() == '/') a.base_path.pop_back();
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) {
    a.host = authority;
    a.port = "80";
  } else {
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
  }
  // getaddrinfo takes an IPv6 literal without brackets; answers puts them back for the Host
  // header.
  if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty() || a.port.empty()) return std::nullopt;
  return a;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool wait_for(int fd, short events, double timeout) {
  pollfd p{fd, events, 0};
  int ms = static_cast<int>(timeout * 1000);
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    // A hang-up or socket error also counts as ready, so the caller's next socket call reports the
    // failure.
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
  }
}

// Uses local time to the second, so two dumps within one second share a name and the later one
// replaces the earlier.
std::string time_name(double epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "stuck-%Y%m%d-%H%M%S.txt", &tm);
  return std::string(buf, n);
}

}  // namespace

bool answers(const std::string& url, double timeout) {
  auto addr = parse_url(url);
  if (!addr) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(addr->host.c_str(), addr->port.c_str(), &hints, &found) != 0 || !found) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);

  // Non-blocking, so a stalled peer cannot hold connect, send or recv; waiting happens in
  // wait_for, and the timeout applies to each wait separately.
  Socket sock(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return false;
  if (::connect(sock.fd(), found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!wait_for(sock.fd(), POLLOUT, timeout)) return false;
    // Writable only means that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  std::string host_header = addr->host.find(':') != std::string::npos ? "[" + addr->host + "]" : addr->host;
  std::string request = "GET " + addr->base_path + "/health HTTP/1.1\r\nHost: " + host_header + ":" +
                        addr->port + "\r\nConnection: close\r\nAccept: */*\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_for(sock.fd(), POLLOUT, timeout)) return false;
    // Without MSG_NOSIGNAL, a peer that has closed the connection could raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  // Only the status line is read.
  std::string head;
  // The size limit stops a peer that never ends its line: reads add at most 512 bytes, so head
  // stays below 1536.
  while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
    if (!wait_for(sock.fd(), POLLIN, timeout)) return false;
    char buf[512];
    ssize_t n = ::recv(sock.fd(), buf, sizeof(buf), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t eol = head.find("\r\n");
  if (eol == std::string::npos) return false;
  std::string status = head.substr(0, eol);
  // "HTTP/1.x 200 ..."
  if (status.compare(0, 7, "HTTP/1.") != 0 || status.size() < 12) return false;
  // Positions 8 to 11 must hold " 200" and the line must end there or go on with a space, so
  // "HTTP/1.1 2000" fails.
  return status.compare(8, 4, " 200") == 0 && (status.size() == 12 || status[12] == ' ');
}

std::optional<fs::path> dump_threads(const fs::path& logs_dir, const std::function<double()>& now) {
  try {
    fs::create_directories(logs_dir);
    fs::path path = logs_dir / time_name(now ? now() : crash::wall_clock());
    std::string text = format_thread_stacks(capture_thread_stacks());
    // By a temporary name and a rename: whatever stands at the name is replaced, never opened.
    util::write_file_atomic(path, text);
    return path;
  } catch (const std::exception& e) {
    logger()->warn("couldn't save the threads' stacks: {}", e.what());
    return std::nullopt;
  }
}

bool watch(const std::string& url, const fs::path& logs_dir, const std::function<void()>& restart,
           const util::Event& stop, const HealthCheck& check, double every, int strikes) {
  int misses = 0;
  for (;;) {
    // Serves as both the pause between checks and the way out: a set stop event returns false, and
    // the first check comes after one full interval.
    if (stop.wait_for(every)) return false;
    bool ok = check ? check(url) : answers(url);
    if (ok) {
      if (misses > 0) logger()->info("the agent answers again after {} missed check(s)", misses);
      // Only misses in a row count: with strikes at 3, two misses, one answer and two more misses
      // do not restart.
      misses = 0;
      continue;
    }
    ++misses;
    logger()->warn("the agent didn't answer its own health check ({} of {})", misses, strikes);
    if (misses < strikes) continue;
    // Taken before restart is called, so the file shows the threads as they are while the checks
    // fail.
    auto dump = dump_threads(logs_dir);
    logger()->error("the agent stopped answering requests; restarting it (threads saved to {})",
                    dump ? dump->string() : std::string("None"));
    restart();
    return true;
  }
}

}  // namespace reelkit::watchdog
