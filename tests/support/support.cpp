/*
 * Gives tests a temporary folder, scoped environment changes, polling, text file access and an
 * unused port. Scratch and EnvGuard undo their work in destructors, so leaving a scope early still
 * cleans up. Linking this code in also changes the process environment during static
 * initialisation, from the table in loopback_only_env().
 */
#include "tests/support/support.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace reelkit::testing {

Scratch::Scratch(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

Scratch::~Scratch() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

EnvGuard::~EnvGuard() {
  // Newest first, so a variable set twice ends at its first value: with A=1, set to 2 then 3, the
  // saved 2 goes back, then 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
    else unsetenv(it->first.c_str());
  }
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = getenv(name.c_str());
  // Copied before setenv, which may invalidate the pointer getenv gave.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
}

bool wait_until(const std::function<bool()>& done, double seconds, std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    // One last look, since the condition may have come true during the final pause.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
  }
  return true;
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_text(const std::filesystem::path& p) {
  // A file that can't be opened reads as empty text.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::map<std::string, std::string>& loopback_only_env() {
  // Built on first call, so the initialiser below can use it before main.
  static const std::map<std::string, std::string> env = {
      {"RK_HUB_ENDPOINT", DEAD_LOOPBACK},
      {"RK_ANILIST_URL", DEAD_LOOPBACK},
      {"RK_RELEASE_SERVER", DEAD_LOOPBACK},
  };
  return env;
}

namespace {

// Before main and before any thread: a test program run by hand (outside ctest) keeps to
// loopback too, and so do the agents and clients it starts, which inherit the environment.
const bool g_loopback_only = [] {
  for (const auto& [name, value] : loopback_only_env()) setenv(name.c_str(), value.c_str(), 0);
  return true;
}();

}  // namespace

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which it took.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace reelkit::testing
