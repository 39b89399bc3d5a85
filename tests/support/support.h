// Helpers every test folder shares: a scratch folder per test, environment guards, small file
// helpers and a free loopback port. Nothing here names a fixed path under /tmp, so tests of
// several checkouts can run side by side.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace reelkit::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.
class Scratch {
 public:
  explicit Scratch(const std::string& prefix = "rk-test");
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(const std::string& rel) const { return root_ / rel; }

 private:
  std::filesystem::path root_;
};

// Sets (or, with nullopt, unsets) environment variables for one scope and puts the old values
// back afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// How long a wait may take before it counts as a hang. Tests wait for the condition they mean,
// never for a time; this bound only ends a hang as a failure, and is far beyond what anything
// takes on a machine running many builds at once or in the sanitizer build.
inline constexpr double kPatienceSeconds = 300;

// Polls `done` every `pause` until it holds (true) or `seconds` have passed (false).
bool wait_until(const std::function<bool()>& done, double seconds = kPatienceSeconds,
                std::chrono::milliseconds pause = std::chrono::milliseconds(50));

void write_text(const std::filesystem::path& p, const std::string& text);
std::string read_text(const std::filesystem::path& p);

// A loopback TCP port nobody listens on right now.
int free_port();

// A loopback address where nothing listens (the discard port): a client pointed here fails at
// once with a refused connection, as it does offline, and never asks the machine's resolver.
inline constexpr const char* DEAD_LOOPBACK = "http://127.0.0.1:9";

// The outside services the agent and the shell reach at run time, each by the variable that
// moves it (the model hub, AniList, the shell's release server, which a build may name and the
// shell's test driver takes from RK_RELEASE_SERVER), mapped to DEAD_LOOPBACK. Tests only ever
// talk to loopback: every test program sets them at start (a value already set is kept, so a
// loopback mirror still works) and the agents, shells and clients it starts inherit them;
// ServedAgent passes them on unless a test names its own stand-in. The maker's server has no
// address unless one is set, so it needs no entry.
const std::map<std::string, std::string>& loopback_only_env();

}  // namespace reelkit::testing
