// Helpers every test folder shares: a scratch folder per test, environment guards, small file
// helpers and a free loopback port. Nothing here names a fixed path under /tmp, so tests of
// several checkouts can run side by side.
#pragma once

#include <filesystem>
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

void write_text(const std::filesystem::path& p, const std::string& text);
std::string read_text(const std::filesystem::path& p);

// A loopback TCP port nobody listens on right now.
int free_port();

}  // namespace reelkit::testing
