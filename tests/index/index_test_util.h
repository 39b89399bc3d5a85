// Shared helpers of the index tests: a temporary folder per test, files built at a given schema
// version, and a normalised description of a file's schema to compare with the reference.
#pragma once

#include <memory>

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reelkit/index/schema.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::index::testing {

namespace fs = std::filesystem;

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<reelkit::testing::Scratch> scratch_;
  fs::path dir_;
};

// A plain read-write connection to an existing or new file (no WAL, foreign keys on).
Connection open_file(const fs::path& path);

// Builds a file at schema version n by running the first n steps.
void make_file_at_version(const fs::path& path, int n);

// Tables, columns, keys, indexes, full-text tables and triggers, one per line, sorted.
std::string describe_schema(Connection& conn);

// Every row of every ordinary table, in a stable text form.
std::string dump_rows(Connection& conn);

int64_t count(Connection& conn, const std::string& sql, const std::vector<Value>& params = {});

std::string read_text_file(const fs::path& path);

}  // namespace reelkit::index::testing
