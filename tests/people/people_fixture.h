// A fresh index with the real schema for every test, and helpers that put libraries, files,
// shots, faces and characters in it. Face vectors are small (8 values) and built around one
// axis per person, so which faces belong together is known by construction.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/people/characters.h"
#include "reelkit/people/franchise_file.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"
#include "tests/support/support.h"

namespace reelkit::people::testing {

using index::Connection;
using index::Value;

inline constexpr int D = 8;

// Needs at least one nonzero value, since a zero vector would be divided by zero. The sum is kept
// in double so that rounding stays small.
inline std::vector<float> unit(std::vector<float> v) {
  double n = 0;
  for (float x : v) n += double(x) * x;
  n = std::sqrt(n);
  for (float& x : v) x = float(x / n);
  return v;
}

// A face of person `axis`: mostly along that axis, turned by `spread` toward axis `side`.
inline std::vector<float> person(int axis, float spread = 0.0f, int side = 7) {
  std::vector<float> v(D, 0.0f);
  v[axis] = 1.0f;
  // Adding, not assigning, keeps the axis value when side equals axis. With spread 0.75 the length
  // before scaling is 1.25, which leaves 0.8 on the axis and 0.6 on the side.
  v[side] += spread;
  return unit(v);
}

// A unit vector whose dot product with person(axis) is `cos`.
inline std::vector<float> at_cos(int axis, double cos, int side = 6) {
  std::vector<float> v(D, 0.0f);
  v[axis] = float(cos);
  // The side must differ from the axis, or this overwrites the cosine just set. A cos of 0.6 puts
  // 0.8 here. Two vectors on different sides have the product of their cosines between them: 0.95
  // and 0.90 give 0.855. The max keeps a cos slightly above 1 from producing NaN.
  v[side] = float(std::sqrt(std::max(0.0, 1.0 - cos * cos)));
  return v;
}

inline std::string f16(const std::vector<float>& v) { return util::to_float16_bytes(v); }

// The row helpers insert with plain SQL and return the new id, which the next one takes: library,
// asset, shot, then face. A derived class that overrides SetUp must call this one first, because
// every helper needs the open connection.
class PeopleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A static local, so the schema is built once per process and each test only copies the
    // finished file.
    static const std::filesystem::path templ = make_template();
    std::filesystem::copy_file(templ, scratch_ / "index.db");
    conn_.emplace(index::connect(scratch_ / "index.db"));
    reelkit::testing::write_text(scratch_ / "franchises.json",
                                 R"({"franchises": {"a1": "show_a", "a2": "show_a", "a3": "show_a",
                                     "b1": "show_b", "b2": "show_b", "tovan_prell": "harbor_tales"}})");
    // This setting is not held by the fixture, so TearDown has to clear it or it would still point
    // into this test's folder.
    use_franchise_file(scratch_ / "franchises.json");
  }
  void TearDown() override {
    conn_.reset();
    use_franchise_file(std::nullopt);
  }

  Connection& conn() { return *conn_; }
  const std::filesystem::path& dir() const { return scratch_.root(); }
  std::filesystem::path db_path() const { return scratch_ / "index.db"; }

  // A missing label is stored as NULL, which is not the same as an empty string.
  std::string library(const std::string& name, const std::optional<std::string>& show_label = std::nullopt) {
    const std::string id = util::uuid4();
    conn().execute("INSERT INTO libraries (id, name, root_path, show_label) VALUES (?, ?, ?, ?)",
                   {id, name, "/media/" + name, show_label ? Value(*show_label) : Value(index::Null{})});
    return id;
  }

  // Without a path the file gets one made from its own id, so two assets never collide. Pass a
  // path when the code under test reads show names from it.
  std::string asset(const std::string& lib, const std::string& path = "",
                    const std::optional<std::string>& footage = std::nullopt) {
    const std::string id = util::uuid4();
    conn().execute(
        "INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind, footage) "
        "VALUES (?, ?, ?, ?, 1, 'video', ?)",
        {id, lib, path.empty() ? "/media/" + id + ".mkv" : path, "fp-" + id,
         footage ? Value(*footage) : Value(index::Null{})});
    return id;
  }

  // Shots last one second with the keyframe at the start: a start of 5 covers 5 to 6. The idx is 0
  // for every shot, so tests can't rely on it for order.
  std::string shot(const std::string& asset_id, const std::optional<std::string>& tags = std::nullopt,
                   double start = 0) {
    const std::string id = util::uuid4();
    conn().execute(
        "INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, tags) "
        "VALUES (?, ?, 0, ?, ?, ?, 't.jpg', ?)",
        {id, asset_id, start, start + 1, start, tags ? Value(*tags) : Value(index::Null{})});
    return id;
  }

  // Made for designated initialisers: a test names just the fields it cares about, and optional
  // ones left out become NULL.
  struct FaceRow {
    std::optional<std::vector<float>> vec;
    std::optional<std::string> tag;
    std::optional<double> tag_score;
    double size = 64;
    double score = 0.9;
    std::optional<std::string> character;
    std::optional<std::string> by;
  };

  // The box runs from (0, 0) to (size, size), so size is the side of a square face.
  std::string face(const std::string& asset_id, const std::string& shot_id, const FaceRow& f) {
    const std::string id = util::uuid4();
    conn().execute(
        "INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, tag, tag_score, fingerprint, "
        "character_id, assigned_by) VALUES (?, ?, ?, 0, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, shot_id, asset_id, f.size, f.size, f.score, "faces/" + id + ".jpg", opt(f.tag),
         f.tag_score ? Value(*f.tag_score) : Value(index::Null{}),
         f.vec ? Value(index::Blob{f16(*f.vec)}) : Value(index::Null{}), opt(f.character), opt(f.by)});
    return id;
  }

  // Writes the flags as given. Setting merged_into here moves no faces, unlike a call to merge().
  std::string character(const std::string& name, const std::string& source = "cluster", int renamed = 0,
                        int hidden = 0, const std::optional<std::string>& auto_tag = std::nullopt,
                        const std::optional<std::string>& merged_into = std::nullopt) {
    const std::string id = util::uuid4();
    conn().execute(
        "INSERT INTO characters (id, name, source, renamed, hidden, auto_tag, merged_into) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, name, source, static_cast<int64_t>(renamed), static_cast<int64_t>(hidden), opt(auto_tag),
         opt(merged_into)});
    return id;
  }

  // The face must exist, since the row is dereferenced unchecked. An empty result means the face
  // is on nobody.
  std::optional<std::string> char_of(const std::string& face_id) {
    return conn().query_one("SELECT character_id FROM faces WHERE id = ?", {face_id})->opt_text(0);
  }
  std::optional<std::string> by_of(const std::string& face_id) {
    return conn().query_one("SELECT assigned_by FROM faces WHERE id = ?", {face_id})->opt_text(0);
  }
  std::string text(const std::string& sql, const std::vector<Value>& params = {}) {
    auto r = conn().query_one(sql, params);
    return r ? r->text(0) : std::string("<none>");
  }
  // The query must return a row. COUNT(*) does so even when nothing matches.
  int64_t count(const std::string& sql, const std::vector<Value>& params = {}) {
    return conn().query_one(sql, params)->integer(0);
  }

  static Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(index::Null{}); }

 private:
  static std::filesystem::path make_template() {
    // Static, so the folder outlives this call and later tests can still copy from it.
    static reelkit::testing::Scratch folder("rk-people-template");
    { index::Database db(folder / "index.db"); }
    // The Database lives in its own block and is destroyed before the path is returned, so nobody
    // copies a file it still holds open.
    return folder / "index.db";
  }

  // Declared before conn_, so it is destroyed after it: the connection closes while its folder
  // still exists.
  reelkit::testing::Scratch scratch_{"rk-people"};
  std::optional<Connection> conn_;
};

}  // namespace reelkit::people::testing
