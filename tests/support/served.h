// A real `reelkit-agent serve` on a scratch data folder, for end-to-end tests of the HTTP API:
// started with the watchdog off, waited for until agent.json holds its token, called with that
// token, and stopped (the whole process group) when the object goes away. Header-only: only
// the test folders that link the agent's libraries include it.
#pragma once

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "reelkit/util/pyjson.h"
#include "tests/support/support.h"

namespace reelkit::testing {

inline const std::string& agent_program() {
  static const std::string path = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";
  return path;
}

// Runs ffmpeg with the arguments after "-y"; false when it failed.
inline bool make_media(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return util::run_process(argv, {.timeout_s = 120}).exit_code == 0;
}

// One call to an agent on this machine: the status (0 when no answer came) and the JSON body
// (null when empty, the raw text when it isn't JSON). No token header when `token` is empty.
inline std::pair<int, util::json> agent_call(int port, const std::string& token, const std::string& method,
                                             const std::string& path, const util::json& body = nullptr) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("X-RK-Token", token);
  std::string text = body.is_null() ? "" : body.dump();
  httplib::Result r = method == "GET"    ? c.Get(path, headers)
                      : method == "POST" ? c.Post(path, headers, text, "application/json")
                      : method == "PUT"  ? c.Put(path, headers, text, "application/json")
                                         : c.Delete(path, headers);
  if (!r) return {0, util::json(httplib::to_string(r.error()))};  // why no answer came
  if (r->body.empty()) return {r->status, nullptr};
  auto parsed = util::json::parse(r->body, nullptr, false);
  return {r->status, parsed.is_discarded() ? util::json(r->body) : parsed};
}

class ServedAgent {
 public:
  // `env` is added to the agent's environment (RK_DATA_DIR, RK_PORT, the watchdog and the
  // loopback-only service addresses are set here unless given).
  explicit ServedAgent(std::filesystem::path data_dir, std::map<std::string, std::string> env = {})
      : data_(std::move(data_dir)) {
    util::ChildProcess::Options o;
    o.env_set = {{"RK_DATA_DIR", data_.string()},
                 {"RK_PORT", std::to_string(free_port())},
                 {"RK_WATCHDOG", "0"},
                 {"RK_LOW_PRIORITY", "0"}};
    // Outside services point at a dead loopback address unless this process already moves
    // them (an inherited value is kept) or the test names its own stand-in.
    for (const auto& [k, v] : loopback_only_env())
      if (!std::getenv(k.c_str())) o.env_set[k] = v;
    for (auto& [k, v] : env) o.env_set[k] = v;
    child_ = std::make_unique<util::ChildProcess>(std::vector<std::string>{agent_program(), "serve"}, o);
    // Until the agent has written its file, or has ended without.
    wait_until(
        [&] {
          // Read as a client beside the agent reads it: whatever is no file is left for the agent.
          auto text = util::read_own_file(data_ / "agent.json", util::STATE_FILE_MAX_BYTES, /*leave_refused=*/true);
          const util::json file = text ? util::json::parse(*text, nullptr, false) : util::json();
          if (file.is_object() && file.contains("token") && file.contains("port")) {
            port_ = file["port"].get<int>();
            token_ = file["token"].get<std::string>();
            return true;
          }
          return child_->poll();
        },
        kPatienceSeconds, std::chrono::milliseconds(20));
  }
  ~ServedAgent() {
    if (child_) child_->stop(10.0);
  }

  bool ready() const { return port_ != 0; }
  int port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : 0; }
  const std::string& token() const { return token_; }
  // Asks the agent to stop as the service manager would (SIGTERM) and waits at most `limit_s`
  // for it to end by itself; true when it did.
  bool stop_within(double limit_s) {
    if (!child_) return true;
    ::kill(child_->pid(), SIGTERM);
    return child_->wait(limit_s);
  }
  // Ends the agent at once with SIGKILL, as a crash or a power cut would.
  void kill_now() {
    if (child_) ::kill(child_->pid(), SIGKILL);
  }
  // Sends the agent a signal and waits at most `limit_s` for it to end; its exit status (128 +
  // the signal when a signal ended it), none when it has not ended.
  std::optional<int> end_with(int signal, double limit_s) {
    if (!child_) return std::nullopt;
    ::kill(child_->pid(), signal);
    if (!child_->wait(limit_s)) return std::nullopt;
    return child_->exit_code();
  }
  const std::filesystem::path& data_dir() const { return data_; }

  // Status (0 when no answer came) and the JSON body (null when empty).
  std::pair<int, util::json> call(const std::string& method, const std::string& path,
                                  const util::json& body = nullptr, bool with_token = true) const {
    return agent_call(port_, with_token ? token_ : "", method, path, body);
  }

  // Accepts the current terms of use; true on success.
  bool accept_terms() const {
    auto terms = call("GET", "/api/terms");
    return call("POST", "/api/terms", {{"version", terms.second["version"]}}).first == 200;
  }

 private:
  std::filesystem::path data_;
  std::unique_ptr<util::ChildProcess> child_;
  int port_ = 0;
  std::string token_;
};

}  // namespace reelkit::testing
