// A model server scripted by the test: it records every request and answers through a function
// the test sets, so the served models' request shapes, batching and error handling can be
// checked without a process. The factory records the options each model asked for.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reelkit/models/llama_server.h"

namespace reelkit::models::test {

struct Call {
  std::string path;
  std::optional<nlohmann::json> body;
  double timeout = 0;
};

class ScriptedServer : public ModelServer {
 public:
  using Answer = std::function<nlohmann::json(const Call&)>;

  nlohmann::json request(const std::string& path, const std::optional<nlohmann::json>& body,
                         double timeout) override {
    Call c{path, body, timeout};
    Answer a;
    {
      std::lock_guard g(m_);
      calls_.push_back(c);
      a = answer_;
    }
    if (!a) throw LlamaRequestFailed("no answer scripted", std::nullopt, false);
    return a(c);
  }
  bool installed() const override { return installed_; }
  void stop() override { ++stops; }
  bool running() const override { return true; }
  void set_idle(std::optional<double>) override {}
  double started_at() const override { return started.load(); }

  void answer(Answer a) {
    std::lock_guard g(m_);
    answer_ = std::move(a);
  }
  std::vector<Call> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }

  std::atomic<double> started{1.0};
  std::atomic<int> stops{0};
  bool installed_ = false;

 private:
  mutable std::mutex m_;
  Answer answer_;
  std::vector<Call> calls_;
};

struct ScriptedFactory {
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  std::vector<LlamaServerOptions> made;
  ServerFactory fn() {
    return [this](const LlamaServerOptions& o) -> std::shared_ptr<ModelServer> {
      made.push_back(o);
      return server;
    };
  }
};

inline LlamaRequestFailed io_error(const std::string& what = "refused") {
  return LlamaRequestFailed(what, std::nullopt, false);
}

}  // namespace reelkit::models::test
