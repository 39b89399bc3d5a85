/*
 * Runs one update attempt from check to install and repeats it on a timer. run_update_flow() holds
 * a process-wide mutex for the whole attempt, drives an Updater, polls agent_busy() between
 * download and install, and reports through the ports and its UpdateOutcome. A failed install
 * leaves a record in the data folder, which later unattended attempts read before downloading and
 * a successful install removes. periodic_updates() calls the flow in a loop and writes its errors
 * to a stream.
 */
#include "desktop/update/updates.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop/update/installer.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <vector>

namespace reelkit::update {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Code points of a UTF-8 text; none when it is not valid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(const std::string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte's top bits give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4.
    // Anything else, such as a stray continuation byte, gives 0 and is refused.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    // Keeps the payload bits of the lead byte; the loop adds six from each further byte. E2 80 A6
    // gives 2, then 0x80, then 0x2026.
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < n; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point allowed for each length, indexed by n. It refuses overlong forms: C0
    // 80 decodes to 0, below 0x80.
    static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Encodes the half-open range from..to, which must lie inside cps. 0xE9 becomes C3 A9.
std::string encode_utf8(const std::vector<char32_t>& cps, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    char32_t c = cps[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Unicode White_Space.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Owns the descriptor, so each early return in agent_busy() closes it. fd() is negative when the
// socket could not be made. SOCK_CLOEXEC keeps it out of programs started meanwhile.
class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One attempt at a time in this process.
std::mutex attempt_mutex;

// A missing, broken or non-object record reads as an empty object, so damage to it means "nothing
// remembered" and not an error.
json read_failed(const fs::path& data_dir) {
  std::ifstream in(data_dir / FAILED_FILE, std::ios::binary);
  if (!in) return json::object();
  std::stringstream buffer;
  buffer << in.rdbuf();
  json j = json::parse(buffer.str(), nullptr, false);
  return j.is_object() ? j : json::object();
}

// Writes `text` to `file`, flushed to the disk; false (and errno set) when any step fails,
// closing included: a full disk may say so only there.
bool write_synced(const fs::path& file, const std::string& text) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A signal before any byte was written is no failure: the same offset is tried again. Short
    // writes just advance done.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // close() may overwrite errno, so the value of the first failing step is kept and restored. If
  // close() is the first to fail, its own errno stands.
  int e = errno;
  if (close(fd) != 0 && ok) return false;
  errno = e;
  return ok;
}

// Written whole to a .tmp sibling, synced and renamed over, so that the file holds the old
// record or the new one; a write that fails leaves the old one. A folder that is missing is
// made private.
void remember_failed(const fs::path& data_dir, const std::string& version, const std::string& reason) {
  // Errors are swallowed throughout: the install has already failed, and a lost record costs no
  // more than another offer of the same version.
  std::error_code ec;
  if (!fs::exists(data_dir, ec)) {
    fs::create_directories(data_dir, ec);
    chmod(data_dir.c_str(), 0700);
  }
  // The .tmp file sits in the same folder because a rename cannot cross file systems.
  const fs::path file = data_dir / FAILED_FILE, tmp = data_dir / (std::string(FAILED_FILE) + ".tmp");
  if (!write_synced(tmp, json({{"version", version}, {"reason", reason}}).dump(1) + "\n")) {
    fs::remove(tmp, ec);
    return;
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return;
  }
  // The new name lasts a power cut only once the folder is synced.
  int dir = open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

void forget_failed(const fs::path& data_dir) {
  std::error_code ec;
  // With the error_code overload a record that is not there is no error.
  fs::remove(data_dir / FAILED_FILE, ec);
}

}  // namespace

// Reads back the version alone; the stored reason plays no part in the decision.
std::optional<std::string> remembered_failure(const fs::path& data_dir) {
  json j = read_failed(data_dir);
  auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string notes_text(const std::optional<std::string>& notes) {
  const std::string fallback = "Fixes and improvements.";
  if (!notes) return fallback;
  auto cps = decode_utf8(*notes);
  if (!cps) return fallback;
  // Trims by moving two indexes over code points, so b..e is the text without its outer white
  // space; b == e means there was nothing else.
  size_t b = 0, e = cps->size();
  while (b < e && white_space((*cps)[b])) ++b;
  while (e > b && white_space((*cps)[e - 1])) --e;
  if (b == e) return fallback;
  if (e - b <= 160) return encode_utf8(*cps, b, e);
  // Counted in code points, so a multi-byte character is not cut in half. 161 of them become 159
  // and the ellipsis, 160 in all.
  return encode_utf8(*cps, b, b + 159) + "\u2026";
}

// Reads agent.json afresh on each call, so an agent restarted on another port during the wait is
// found on the next round. It then asks that port for its jobs over loopback.
bool agent_busy(const fs::path& data_dir) {
  std::ifstream in(data_dir / "agent.json", std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  json file = json::parse(buffer.str(), nullptr, false);
  if (!file.is_object()) return false;
  auto port = file.find("port");
  auto token = file.find("token");
  // The range is tested before the cast to uint16_t below, where 65536 would turn into port 0.
  if (port == file.end() || !port->is_number_integer() || port->get<long long>() < 0 || port->get<long long>() > 65535)
    return false;
  if (token == file.end() || !token->is_string()) return false;
  // A file left by an agent that has ended: whatever holds its port now is not that agent.
  auto pid = file.find("pid");
  if (pid != file.end() && pid->is_number_integer()) {
    long long value = pid->get<long long>();
    // Signal 0 sends nothing and only tests whether the process exists. ESRCH means it is gone;
    // another error, such as EPERM, still means it is there. Zero and negative values are refused
    // first because kill() takes them as process groups. Without a pid the port is asked anyway.
    if (value <= 0 || value > INT32_MAX || (kill(static_cast<pid_t>(value), 0) != 0 && errno == ESRCH)) return false;
  }

  Socket s;
  if (s.fd() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port->get<long long>()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  timeval tv{BUSY_RECEIVE_TIMEOUT_SEC, 0};
  // Limits each recv() to 10 s, not the whole answer.
  if (setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  // HTTP/1.0 without keep-alive lets the server close after its answer, and the read loop below
  // takes that close as the end.
  std::string request = "GET /api/jobs HTTP/1.0\r\nHost: 127.0.0.1\r\nX-RK-Token: " + token->get<std::string>() + "\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a connection closed by the agent into an error return; the SIGPIPE sent
    // otherwise would by default end the process.
    ssize_t n = send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char chunk[8192];
  while (true) {
    ssize_t n = recv(s.fd(), chunk, sizeof chunk, 0);
    if (n < 0) return false;  // the receive time-out included
    if (n == 0) break;
    answer.append(chunk, static_cast<size_t>(n));
    // An answer above 64 MiB is given up, which bounds the memory used here.
    if (answer.size() > (64u << 20)) return false;
  }
  if (!decode_utf8(answer)) return false;
  size_t split = answer.find("\r\n\r\n");
  if (split == std::string::npos) return false;
  // Twelve characters cover the protocol and the status code, as in "HTTP/1.1 200".
  std::string head = answer.substr(0, 12);
  // Skips the four bytes of the blank line. A body that is not JSON becomes a discarded value,
  // which is neither object nor array, and so ends in false.
  json body = json::parse(answer.substr(split + 4), nullptr, false);
  // While the agent updates its index (a backup, then its schema steps) every route answers 503
  // with the step; the package's removal script would stop it in the middle of one.
  if (head == "HTTP/1.1 503" || head == "HTTP/1.0 503") {
    auto state = body.is_object() ? body.find("state") : body.end();
    return body.is_object() && state != body.end() && state->is_string() && *state == "updating_index";
  }
  if (head != "HTTP/1.1 200" && head != "HTTP/1.0 200") return false;
  const json& jobs = body;
  if (!jobs.is_array()) return false;
  for (const auto& job : jobs) {
    if (!job.is_object()) continue;
    auto status = job.find("status");
    if (status != job.end() && status->is_string() && (*status == "queued" || *status == "running")) return true;
  }
  return false;
}

// A std::exception from the steps ends up in the outcome's error. An outcome with nothing set
// means that no newer version was found.
UpdateOutcome run_update_flow(const UpdatePorts& ports, const fs::path& data_dir, bool manual) {
  auto notify = [&](const std::string& title, const std::string& body) {
    try {
      if (ports.notify) ports.notify(title, body);
    } catch (...) {
      // A notification that cannot be shown does not stop the attempt.
    }
  };
  // Tries the lock without waiting. It stays held while the agent is busy too, so a manual check
  // during a long scan gets the "already checking" notice.
  std::unique_lock attempt(attempt_mutex, std::try_to_lock);
  if (!attempt.owns_lock()) {
    if (manual) notify("Already checking for updates", "One update at a time: the check under way says how it ends.");
    return {.busy = true};
  }
  try {
    Updater updater = Updater::build(ports.updater);
    std::optional<Update> update = updater.check();
    if (!update) {
      if (manual) notify("Tavelin is up to date", "No newer version.");
      return {};
    }
    const std::optional<std::string> failed = remembered_failure(data_dir);
    // Placed before the download, so a skipped version costs just the manifest request.
    if (!manual && failed && same_version(*failed, update->version)) return {.skipped = true};
    std::string package = updater.download(*update);
    bool ready_shown = false;
    // Asked after the download, close to the install. The package stays in memory meanwhile, the
    // wait has no upper limit, and "Update ready" is shown once however many rounds it takes.
    while (agent_busy(data_dir)) {
      if (!ready_shown) {
        notify("Update ready", "Version " + update->version + " installs when the scan finishes.");
        ready_shown = true;
      }
      ports.sleep(BUSY_RECHECK_SEC);
    }
    notify("Updating to Tavelin " + update->version, notes_text(update->notes) + " Full list: " + ports.whats_new);
    try {
      updater.install(*update, package);
    } catch (const InstallFailed& e) {
      // The user saw "Updating to ..." and maybe a password prompt: say that nothing changed.
      remember_failed(data_dir, update->version, e.what());
      notify("Update not installed", std::string(e.what()) + " Tavelin " + ports.updater.current_version +
                                         " keeps running.");
      // shown tells the caller that the user has seen this error; periodic_updates() picks its
      // wording by it.
      return {.error = std::string(e.what()), .shown = true};
    }
    forget_failed(data_dir);
    return {.installed = true};
  } catch (const std::exception& e) {
    // Reached when the check or the download fails. Nothing is remembered, so the next daily check
    // tries the same version again.
    return {.error = std::string(e.what())};
  }
}

// Works on the calling thread, on_installed included. With rounds = 2 it sleeps 60 s, tries,
// sleeps 86400 s, tries and returns.
void periodic_updates(const UpdatePorts& ports, const fs::path& data_dir, const std::function<void()>& on_installed,
                      std::ostream& errors, std::optional<int> rounds) {
  ports.sleep(FIRST_CHECK_SEC);
  for (int done = 1;; ++done) {
    UpdateOutcome outcome = run_update_flow(ports, data_dir, false);
    // Up to date, busy and skipped outcomes pass silently.
    if (outcome.error) {
      errors << (outcome.shown ? "update not installed: " : "update check failed: ") << *outcome.error << "\n";
      errors.flush();
    } else if (outcome.installed && on_installed) {
      on_installed();
    }
    // Tested after the attempt, so there is no sleep after the last one, and rounds = 0 still
    // makes one attempt.
    if (rounds && done >= *rounds) return;
    ports.sleep(CHECK_INTERVAL_SEC);
  }
}

}  // namespace reelkit::update
