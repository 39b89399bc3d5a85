// Shared helpers of the model-runtime tests: where the stand-in models and the ONNX Runtime
// library are, and a log capture for exact log lines.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reelkit/util/log.h"

namespace reelkit::models::test {

inline std::filesystem::path model_path(const std::string& name) {
  return std::filesystem::path(RK_SOURCE_DIR) / "tests" / "fixtures" / "models" / name;
}

// The library the setup script copies into the build, else the npm package it comes from.
inline std::filesystem::path ort_library_path() {
  std::filesystem::path built = std::filesystem::path(RK_BINARY_DIR) / "deps" / "libonnxruntime.so.1";
  if (std::filesystem::exists(built)) return built;
  return std::filesystem::path(RK_SOURCE_DIR) /
         "tests/node/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1";
}

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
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

// Captures one logger's lines (debug and up) while alive.
class LogCapture {
 public:
  explicit LogCapture(const std::string& logger)
      : logger_(util::get_logger(logger)), sink_(std::make_shared<CaptureSink>()) {
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
    logger_->set_level(old_level_);
  }
  std::vector<LogLine> lines() { return sink_->lines(); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.text);
    return out;
  }
  size_t count(const std::string& needle) {
    size_t n = 0;
    for (auto& l : lines()) n += l.text.find(needle) != std::string::npos;
    return n;
  }

 private:
  util::Logger logger_;
  std::shared_ptr<CaptureSink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace reelkit::models::test
