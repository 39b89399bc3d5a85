// Shared helpers of the model-runtime tests: where the stand-in models and the ONNX Runtime
// library are, and a log capture for exact log lines.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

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

using reelkit::testing::LogCapture;
using reelkit::testing::LogLine;

}  // namespace reelkit::models::test
