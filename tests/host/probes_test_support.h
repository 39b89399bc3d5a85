// The probe tests' names for the shared test helpers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace probes_test {

namespace fs = std::filesystem;

// A scratch folder for one test (the shared helper, under the name these tests use).
class TempDir : public reelkit::testing::Scratch {
 public:
  TempDir() : Scratch("rk-probes") {}
  const fs::path& path() const { return root(); }
};

using reelkit::testing::read_text;
using reelkit::testing::write_text;

// Collects "LEVEL message" lines of one logger, at the logger's own level, while alive.
class LogCapture : public reelkit::testing::LogCapture {
 public:
  explicit LogCapture(const std::string& logger) : reelkit::testing::LogCapture(logger, false) {}
  std::vector<std::string> lines() { return formatted(); }
};

}  // namespace probes_test
