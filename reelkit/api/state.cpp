#include "reelkit/api/state.h"

#include <algorithm>

#include "reelkit/util/branding.h"

namespace reelkit::api {

const std::vector<std::string> PANEL_ORIGINS = {
    "null",
    "http://reelkit.localhost",
    "https://reelkit.localhost",
    "reelkit://localhost",
    "http://localhost:5173",
    "http://127.0.0.1:5173",
};
const std::vector<std::string> TRUSTED_HOSTS = {"127.0.0.1", "localhost", "[::1]"};

void StartupProgress::set(const std::string& state, int percent) {
  std::lock_guard lock(mutex_);
  percent = std::clamp(percent, 0, 100);
  if (state == now_.state && percent < now_.percent) return;
  now_ = Now{state, percent};
}

void StartupProgress::finish() {
  {
    std::lock_guard lock(mutex_);
    now_.percent = 100;
  }
  finished_.store(true, std::memory_order_release);
}

StartupProgress::Now StartupProgress::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::string StartupProgress::sentence(const Now& now) {
  if (now.state == "updating_index") return "Updating your index (" + std::to_string(now.percent) + " %)\u2026";
  return std::string(branding::APP_NAME) + " is starting\u2026";
}

std::optional<json> AppState::moving() const {
  std::lock_guard lock(mutex_);
  return moving_;
}
void AppState::set_moving(std::optional<json> record) {
  std::lock_guard lock(mutex_);
  moving_ = std::move(record);
}
std::string AppState::moving_status() const {
  std::lock_guard lock(mutex_);
  if (!moving_ || !moving_->is_object()) return "";
  auto it = moving_->find("status");
  return it != moving_->end() && it->is_string() ? it->get<std::string>() : "";
}
std::optional<std::string> AppState::index_damaged() const {
  std::lock_guard lock(mutex_);
  return index_damaged_;
}
void AppState::set_index_damaged(std::optional<std::string> why) {
  std::lock_guard lock(mutex_);
  index_damaged_ = std::move(why);
}
double AppState::last_search() const {
  std::lock_guard lock(mutex_);
  return last_search_;
}
void AppState::set_last_search(double t) {
  std::lock_guard lock(mutex_);
  last_search_ = t;
}

}  // namespace reelkit::api
