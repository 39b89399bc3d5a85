// Where the tests and benchmarks find the source tree (fixtures, scripts) and the build tree
// (programs, deps). The two folders are defined once, in a file the build generates
// (build/generated/tests/build_dirs.cpp); every test and benchmark source gets this header
// through the compiler's -include (see CMakeLists.txt), so no object of theirs carries an
// absolute path. A clone in another folder then compiles the same objects and the compiler
// cache answers them.
#pragma once

namespace reelkit::testing {
// Both are constant-initialised, so namespace-scope objects of a test may use them.
extern const char* const SOURCE_DIR;
extern const char* const BINARY_DIR;
}  // namespace reelkit::testing

#define RK_SOURCE_DIR (::reelkit::testing::SOURCE_DIR)
#define RK_BINARY_DIR (::reelkit::testing::BINARY_DIR)
