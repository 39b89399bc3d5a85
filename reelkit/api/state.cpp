#include "reelkit/api/state.h"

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
