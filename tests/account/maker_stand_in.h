// A stand-in of the maker's server on a loopback port: records every request it receives and
// answers as the test tells it (a status and body, a hang longer than the client's time-out,
// or a connection closed midway). Shared by the account and route tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/util/pyjson.h"
#include "tests/support/support.h"

namespace reelkit::testing {

// The handler runs on the server's threads while the test calls the other methods from its own, so
// m_ guards the mode, the status, the body and the list of requests.
class MakerStandIn {
 public:
  struct Received {
    std::string path;
    std::string body;
    std::string user_agent;
    std::string content_type;
  };
  enum class Mode { Answer, Hang, Close };

  MakerStandIn() {
    server_.Post(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      Mode mode;
      int status;
      std::string body;
      {
        // The request is recorded before the mode is applied, so hung and closed ones are listed
        // too. The settings are copied, and the lock is released before any waiting, so the test
        // can go on calling this object.
        std::lock_guard g(m_);
        received_.push_back({req.path, req.body, req.get_header_value("User-Agent"), req.get_header_value("Content-Type")});
        mode = mode_;
        status = status_;
        body = body_;
      }
      if (mode == Mode::Hang) {
        // The wait is finite, so the handler ends by itself and the destructor can join.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("{}", "application/json");
        return;
      }
      if (mode == Mode::Close) {
        // Promises 100 bytes, then the provider gives up at once, so the client sees the
        // connection end before the body does.
        res.set_content_provider(100, "application/json",
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Another process may take the port between free_port and the bind, hence the retries; port_
    // stays 0 until a bind succeeds.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      int port = free_port();
      if (server_.bind_to_port("127.0.0.1", port)) port_ = port;
    }
    // The port is bound before the thread starts, and the constructor waits until the server runs,
    // so url() can be used right away.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MakerStandIn() {
    // stop makes the listening call return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  // The handler and the thread both hold this, so the object must stay where it was built.
  MakerStandIn(const MakerStandIn&) = delete;
  MakerStandIn& operator=(const MakerStandIn&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body) {
    std::lock_guard g(m_);
    // Also ends an earlier Hang or Close, so a test need not reset the mode itself.
    mode_ = Mode::Answer;
    status_ = status;
    body_ = std::move(body);
  }
  void set_mode(Mode mode) {
    std::lock_guard g(m_);
    mode_ = mode;
  }
  std::vector<Received> received() {
    std::lock_guard g(m_);
    return received_;
  }
  util::json last_json() {
    // Gives null when nothing has arrived yet; a last body that is not JSON throws.
    std::lock_guard g(m_);
    return received_.empty() ? util::json(nullptr) : util::json::parse(received_.back().body);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex m_;
  Mode mode_ = Mode::Answer;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<Received> received_;
};

}  // namespace reelkit::testing
