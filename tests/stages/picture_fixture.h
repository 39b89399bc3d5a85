// A scratch index, storage folder and stand-in picture embedder for the picture stage tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/repo.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/ingest/stages/visual.h"
#include "reelkit/models/base.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/crypto.h"
#include "tests/ingest/clips.h"

namespace reelkit::ingest::stages::testing {

namespace fs = std::filesystem;

// Deterministic vectors: by default a unit vector made from a hash of the picture's bytes
// (different pictures are far apart); `vector_for` overrides it per picture.
class FakeEmbedder : public models::ImageEmbedder {
 public:
  explicit FakeEmbedder(std::string id = "fake-pic-1") : id_(std::move(id)) {}
  std::string model_id() const override { return id_; }
  models::Matrix embed_images(const std::vector<std::string>& jpegs) override {
    // The batch size is recorded before the failure check, so a call that throws still leaves its
    // entry in `batches` and a test can count failed attempts too.
    batches.push_back(jpegs.size());
    if (fail) throw std::runtime_error("the picture model failed");
    models::Matrix m;
    m.cols = kDim;
    // With `extra_row` set the matrix holds one row more than there were pictures, a reply that
    // doesn't match its request. For 3 pictures it has 4 rows, and at i = 3 the index is clamped
    // to 2, so the last picture's vector is repeated.
    m.rows = jpegs.size() + (extra_row ? 1 : 0);
    for (size_t i = 0; i < m.rows; ++i) {
      std::vector<float> v =
          vector_for ? vector_for(jpegs[std::min(i, jpegs.size() - 1)]) : hashed(jpegs[std::min(i, jpegs.size() - 1)]);
      // Rows are laid end to end, `cols` floats each, so a `vector_for` override has to return
      // exactly `kDim` values or the rows after it shift.
      m.data.insert(m.data.end(), v.begin(), v.end());
    }
    return m;
  }
  models::Matrix embed_text(const std::vector<std::string>&) override { return {}; }

  static constexpr size_t kDim = 8;
  static std::vector<float> hashed(const std::string& bytes) {
    std::string h = util::sha256_hex(bytes);
    std::vector<float> v(kDim);
    double norm = 0;
    for (size_t i = 0; i < kDim; ++i) {
      // Two hex digits make one component: "00" gives -127.5 and "ff" gives 127.5, and the 8
      // components use the first 16 digits. A whole number minus 127.5 is never zero, so the norm
      // below is positive and the division is defined.
      v[i] = float(std::stoi(h.substr(i * 2, 2), nullptr, 16)) - 127.5f;
      norm += double(v[i]) * v[i];
    }
    for (auto& x : v) x = float(x / std::sqrt(norm));
    return v;
  }

  std::string id_;
  std::vector<size_t> batches;
  bool fail = false;
  bool extra_row = false;
  std::function<std::vector<float>(const std::string&)> vector_for;
};

class PictureStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.data_dir = scratch_.root() / "data";
    fs::create_directories(settings_.data_dir);
    // The database is an optional because its path comes from `settings_`, which is filled in only
    // here.
    db_.emplace(settings_.db_path());
    lib_ = db_->session([&](index::Connection& c) { return index::create_library(c, scratch_.root()).id; });
    // The stage gets a reference to the fixture's own embedder, so a test can set `fail` or
    // `vector_for` at any point and read `batches` afterwards.
    services_.embedder = [this]() -> models::ImageEmbedder& { return embedder_; };
    services_.stop_vision_servers = [this] { ++stops_; };
  }

  // A file row as the probe leaves it.
  std::string add_asset(const fs::path& file, const std::string& fingerprint, const std::string& kind = "video",
                        std::optional<int64_t> width = 640, std::optional<double> duration = 12.0) {
    return db_->session([&](index::Connection& c) {
      auto id = index::upsert_asset(c, lib_, {file.string(), 100, fingerprint}).first;
      index::ProbeFields p;
      p.duration_sec = duration;
      p.width = width;
      // The height follows the width: passing no width leaves both empty, as for a file whose
      // picture size is unknown.
      p.height = width ? std::optional<int64_t>(360) : std::nullopt;
      p.has_video = kind == "video";
      p.has_audio = true;
      p.streams_json = "{}";
      index::save_probe(c, id, p);
      // This runs after `save_probe` so that the kind the caller asked for is the one left in the
      // row.
      if (kind != "video") c.execute("UPDATE media_assets SET kind = ? WHERE id = ?", {kind, id});
      return id;
    });
  }

  // The context points into the fixture and must not outlive the test. Its asset is read here, so
  // build a new context to see what a stage has since stored. The id has to exist, since the
  // lookup is dereferenced unchecked.
  StageContext context(const std::string& asset_id, const std::string& stage = "visual") {
    StageContext ctx;
    ctx.job_id = "job";
    ctx.stage = stage;
    ctx.lane = "picture";
    ctx.asset = db_->session([&](index::Connection& c) { return *index::get_asset(c, asset_id); });
    ctx.db = &*db_;
    ctx.settings = &settings_;
    ctx.features = &features_;
    ctx.on_checkpoint = [this] { ++checkpoints_; };
    return ctx;
  }

  std::vector<index::Shot> shots(const std::string& asset_id) {
    return db_->session([&](index::Connection& c) { return index::shots_of(c, asset_id); });
  }
  // An empty result means the stage has no row at all, which differs from a row whose status
  // reports an error.
  std::optional<index::StageRecord> step(const std::string& asset_id, const std::string& stage) {
    auto all = db_->session([&](index::Connection& c) { return index::stage_states(c, asset_id); });
    auto it = all.find(stage);
    if (it == all.end()) return std::nullopt;
    return it->second;
  }
  int64_t count(const std::string& sql, const std::vector<index::Value>& params) {
    return db_->session([&](index::Connection& c) { return c.query_one(sql, params)->integer(0); });
  }
  fs::path thumbs() const { return settings_.thumbs_dir(); }

  struct Looks : ScanFeatures {
    bool on = false;
    bool looks_enabled() override { return on; }
  };

  reelkit::testing::Scratch scratch_{"rk-stage"};
  Settings settings_;
  std::optional<index::Database> db_;
  std::string lib_;
  FakeEmbedder embedder_;
  PictureServices services_;
  Looks features_;
  int stops_ = 0;
  int checkpoints_ = 0;
};

}  // namespace reelkit::ingest::stages::testing
