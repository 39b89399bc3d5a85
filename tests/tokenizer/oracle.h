// The reference oracle of the tokenizer tests: the Node packages under tests/node (installed by
// scripts/setup). Without them a test cannot compare; on a developer's machine it then skips
// with a message, but in CI (CI=true) it fails: a CI run must never pass without its oracle.
// RK_TEST_NODE_MODULES points the tests at another package folder (the tests of this rule use
// it to make the oracle missing).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace reelkit::tokenizer::oracle {

inline std::filesystem::path modules_dir() {
  const char* dir = std::getenv("RK_TEST_NODE_MODULES");
  if (dir && *dir) return dir;
  return std::filesystem::path(RK_SOURCE_DIR) / "tests" / "node" / "node_modules";
}

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  if (!ci) return false;
  std::string v = ci;
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1";
}

}  // namespace reelkit::tokenizer::oracle

// Use at the top of a test body: skips (locally) or fails (in CI) when `present` is false.
#define RK_NEED_ORACLE(present, message)                                           \
  do {                                                                             \
    if (!(present)) {                                                              \
      if (::reelkit::tokenizer::oracle::in_ci()) {                                 \
        FAIL() << message << " (the oracle is required in CI; run scripts/setup)"; \
      } else {                                                                     \
        GTEST_SKIP() << message << "; run scripts/setup";                          \
      }                                                                            \
    }                                                                              \
  } while (0)
