// A loopback stand-in for AniList's GraphQL service and its image hosts, for tests: answers the
// show search and the entry query from fixtures, pages characters, and can be told to answer the
// next posts with 429 (with or without Retry-After), an error status, a GraphQL error, a body
// that isn't JSON, or a hang. Runs in the test's process on its own thread; stopped (and its
// port closed) when the object goes away or on stop().
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace reelkit::testing {

class FakeAniList {
 public:
  struct Fault {
    int status = 200;
    std::optional<std::string> retry_after;
    std::optional<std::string> body;  // sent as is instead of the fixture's answer
    int hang_ms = 0;                  // wait before answering
    bool hold = false;                // wait, before answering, until release() or stop()
  };
  struct Entry {
    nlohmann::json relations = nlohmann::json::array();   // edges: {relationType, node: {id, type}}
    std::vector<nlohmann::json> characters;                // edges: {role, node: {...}}
  };

  FakeAniList() {
    server_.Post("/graphql", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.Get(R"(/img/(\d+)\.png)", [this](const httplib::Request& req, httplib::Response& res) {
      const size_t size = std::stoul(req.matches[1].str());
      std::string body;
      {
        std::lock_guard lock(mutex_);
        body = picture_;
      }
      body.resize(size, '\0');
      {
        std::lock_guard lock(mutex_);
        image_peers_.push_back(req.remote_addr + ":" + std::to_string(req.remote_port));
      }
      if (hold_images_) hold();
      res.set_content(body, "image/png");
    });
    server_.Get("/moved.png", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/img/10.png");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost, and the join would never return.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeAniList() { stop(); }

  void stop() {
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/graphql"; }
  std::string image(size_t bytes) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/img/" + std::to_string(bytes) + ".png";
  }
  int port() const { return port_; }

  void add_search(const std::string& q, nlohmann::json media) {
    std::lock_guard lock(mutex_);
    searches_[q] = std::move(media);
  }
  void add_entry(int64_t id, Entry e) {
    std::lock_guard lock(mutex_);
    entries_[id] = std::move(e);
  }
  void push_fault(Fault f) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(f));
  }
  // Bytes /img/N.png starts with (padded with zeros, or cut, to N bytes).
  void set_picture(std::string bytes) {
    std::lock_guard lock(mutex_);
    picture_ = std::move(bytes);
  }
  // Ends every hold, now and later.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` requests are being held (false after 60 s without them).
  bool wait_held(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return holding_ >= n; });
  }
  // Picture requests are held too (until release()).
  void hold_images() { hold_images_ = true; }
  // The connection ("address:port") each picture request came on, in order.
  std::vector<std::string> image_peers() const {
    std::lock_guard lock(mutex_);
    return image_peers_;
  }
  // Every post received: its query text and variables.
  std::vector<nlohmann::json> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault;
    nlohmann::json reply;
    {
      std::lock_guard lock(mutex_);
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      posts_.push_back(body);
      if (!faults_.empty()) {
        fault = faults_.front();
        faults_.pop_front();
      }
      if (!fault || !fault->body) reply = from_fixtures(body);
    }
    if (fault && fault->hang_ms) std::this_thread::sleep_for(std::chrono::milliseconds(fault->hang_ms));
    if (fault && fault->hold) hold();
    if (fault) {
      res.status = fault->status;
      if (fault->retry_after) res.set_header("Retry-After", *fault->retry_after);
      if (fault->body) return res.set_content(*fault->body, "application/json");
    }
    res.set_content(reply.dump(), "application/json");
  }

  nlohmann::json from_fixtures(const nlohmann::json& body) const {
    if (!body.is_object() || !body.contains("query")) return {{"errors", {{{"message", "no query"}}}}};
    const auto& vars = body["variables"];
    const std::string query = body["query"].get<std::string>();
    if (query.find("Page(perPage: 8)") != std::string::npos) {
      auto it = searches_.find(vars.value("q", ""));
      return {{"data", {{"Page", {{"media", it == searches_.end() ? nlohmann::json::array() : it->second}}}}}};
    }
    const int64_t id = vars.value("id", int64_t{0});
    auto it = entries_.find(id);
    if (it == entries_.end()) return {{"errors", {{{"message", "Not Found."}, {"status", 404}}}}, {"data", {{"Media", nullptr}}}};
    const int page = vars.value("page", 1), per = vars.value("per", 25);
    nlohmann::json edges = nlohmann::json::array();
    const size_t from = static_cast<size_t>((page - 1) * per);
    for (size_t i = from; i < it->second.characters.size() && i < from + per; ++i) edges.push_back(it->second.characters[i]);
    const bool more = from + per < it->second.characters.size();
    return {{"data",
             {{"Media",
               {{"id", id},
                {"title", {{"romaji", "x"}, {"english", nullptr}}},
                {"synonyms", nlohmann::json::array()},
                {"relations", {{"edges", it->second.relations}}},
                {"characters", {{"pageInfo", {{"hasNextPage", more}}}, {"edges", edges}}}}}}}};
  }

  void hold() {
    std::unique_lock lock(mutex_);
    ++holding_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> searches_;
  std::map<int64_t, Entry> entries_;
  std::deque<Fault> faults_;
  std::vector<nlohmann::json> posts_;
  std::string picture_;
  std::vector<std::string> image_peers_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
  std::atomic<bool> hold_images_{false};
};

// A character edge for an entry fixture.
inline nlohmann::json character_edge(int64_t id, const std::string& full, const nlohmann::json& role = "MAIN",
                                     nlohmann::json alternative = nlohmann::json::array(),
                                     const std::string& image = "") {
  nlohmann::json node = {{"id", id}, {"name", {{"full", full}, {"native", nullptr}, {"alternative", alternative}}}};
  if (!image.empty()) node["image"] = {{"large", image}};
  return {{"role", role}, {"node", node}};
}

inline nlohmann::json relation(const std::string& type, int64_t id, const std::string& kind = "ANIME") {
  return {{"relationType", type}, {"node", {{"id", id}, {"type", kind}}}};
}

}  // namespace reelkit::testing
