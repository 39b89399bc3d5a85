// Captures the lines one logger writes while the capture is alive, for tests that check exact
// log lines.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reelkit/util/log.h"

namespace reelkit::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  // With `include_debug`, the logger is lowered to debug for the capture's life.
  explicit LogCapture(const std::string& logger, bool include_debug = true)
      : logger_(util::get_logger(logger)), sink_(std::make_shared<Sink>()), old_level_(logger_->level()) {
    if (include_debug) logger_->set_level(spdlog::level::debug);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() { return sink_->lines(); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.text);
    return out;
  }
  // "LEVEL message", LEVEL as spdlog names it ("info", "warning", ...).
  std::vector<std::string> formatted() {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      auto name = spdlog::level::to_string_view(l.level);
      out.push_back(std::string(name.data(), name.size()) + " " + l.text);
    }
    return out;
  }
  size_t count(const std::string& needle) {
    size_t n = 0;
    for (auto& l : lines()) n += l.text.find(needle) != std::string::npos;
    return n;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogLine> lines() {
      std::lock_guard g(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

   private:
    std::vector<LogLine> lines_;
  };

  util::Logger logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace reelkit::testing
