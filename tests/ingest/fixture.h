// A scratch index and settings for the scan runner's tests, plus helpers that write asset and
// step rows directly.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/settings/settings.h"
#include "tests/support/support.h"

namespace reelkit::ingest::testing {

struct IndexFixture {
  reelkit::testing::Scratch scratch{"rk-ingest"};
  Settings settings;
  std::unique_ptr<index::Database> db;

  IndexFixture() {
    settings.data_dir = scratch / "data";
    std::filesystem::create_directories(settings.data_dir);
    db = std::make_unique<index::Database>(settings.db_path());
  }

  std::filesystem::path media_folder(const std::string& name = "media") {
    auto p = scratch / name;
    std::filesystem::create_directories(p);
    return p;
  }

  // A small file whose content differs by `seed` (a distinct fingerprint).
  static void write_media(const std::filesystem::path& p, int seed, size_t bytes = 4096) {
    std::ofstream out(p, std::ios::binary);
    for (size_t i = 0; i < bytes; ++i) out.put(static_cast<char>((i * 31 + seed * 7 + 1) & 0xff));
  }

  index::Library library(const std::filesystem::path& root) {
    return db->session([&](index::Connection& conn) { return index::create_library(conn, root); });
  }

  // An indexed file of `lib` with the given kind; returns its id.
  std::string asset(const std::string& lib_id, const std::string& path, const std::string& kind = "video") {
    return db->session([&](index::Connection& conn) {
      auto [id, changed] = index::upsert_asset(conn, lib_id, {path, 100, "fp-" + path});
      index::ProbeFields p;
      p.has_video = kind == "video";
      p.has_audio = true;
      p.streams_json = "{\"audio\": [], \"subtitle\": []}";
      index::save_probe(conn, id, p);
      return id;
    });
  }

  void step(const std::string& asset_id, const std::string& stage, int64_t version, const std::string& status,
            const std::optional<std::string>& detail = std::nullopt,
            const std::optional<std::string>& recipe = std::nullopt) {
    db->session([&](index::Connection& conn) { index::set_stage(conn, asset_id, stage, version, status, detail, recipe); });
  }

  index::Asset get(const std::string& asset_id) {
    return *db->session([&](index::Connection& conn) { return index::get_asset(conn, asset_id); });
  }
};

// A probe stage that marks the file probed as a video without running ffprobe.
inline std::string fake_probe(StageContext& ctx) {
  ctx.db->session([&](index::Connection& c) {
    index::ProbeFields p;
    p.has_video = true;
    p.duration_sec = 10.0;
    p.streams_json = "{\"audio\": [], \"subtitle\": []}";
    index::save_probe(c, ctx.asset.id, p);
  });
  return "video; 0 audio, 0 subtitle streams";
}

}  // namespace reelkit::ingest::testing
