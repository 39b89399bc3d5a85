// A fresh index with the real schema in a temporary folder for every test, and small helpers to
// put libraries, files and rows in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/repo.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"

namespace reelkit::index::testing {

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rk-repo-" + util::uuid4());
    std::filesystem::create_directories(dir_);
    // Migrating a new index takes a while; each test starts from a copy of one made per run.
    static const std::filesystem::path templ = make_template();
    std::filesystem::copy_file(templ, dir_ / "index.db");
    db_.emplace(dir_ / "index.db");
    conn_.emplace(connect(db_->path()));
  }
  void TearDown() override {
    conn_.reset();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Connection& conn() { return *conn_; }
  const std::filesystem::path& dir() const { return dir_; }

  // A folder library on a real folder under the test's temporary folder.
  Library library(const std::string& name, const std::optional<std::string>& label = std::nullopt) {
    auto root = dir_ / name;
    std::filesystem::create_directories(root);
    return create_library(conn(), root, name, label);
  }

  std::string asset(const std::string& lib_id, const std::string& path,
                    const std::string& fingerprint = "", int64_t size = 100) {
    AssetFile f{path, size, fingerprint.empty() ? "fp-" + path : fingerprint};
    return upsert_asset(conn(), lib_id, f).first;
  }

  int64_t count(const std::string& sql, const std::vector<Value>& params = {}) {
    return conn().query_one(sql, params)->integer(0);
  }

  std::optional<std::string> text(const std::string& sql, const std::vector<Value>& params = {}) {
    auto row = conn().query_one(sql, params);
    if (!row) return std::nullopt;
    return row->opt_text(0);
  }

  void touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  static Bytes vec(std::vector<float> v) { return util::to_float16_bytes(v); }

 private:
  static std::filesystem::path make_template() {
    static const auto folder =
        std::filesystem::temp_directory_path() / ("rk-repo-template-" + util::uuid4());
    std::filesystem::create_directories(folder);
    Database db(folder / "index.db");
    // Removed when the test program ends.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    return folder / "index.db";
  }

  std::filesystem::path dir_;
  std::optional<Database> db_;
  std::optional<Connection> conn_;
};

}  // namespace reelkit::index::testing
