// A fresh index with the real schema and the change counters for every test, helpers that put
// libraries, files, shots, frames and lines in it with raw SQL, and deterministic stand-ins for
// the picture and text models, and the two ways a picture index can be of another model than
// the one a search asks with.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/models/base.h"
#include "reelkit/search/changes.h"
#include "reelkit/search/embedders.h"
#include "reelkit/search/hit.h"
#include "reelkit/index/full_text.h"
#include "reelkit/search/left_out.h"
#include "reelkit/search/visual.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"
#include "tests/support/support.h"

namespace reelkit::search::testing {

using index::Connection;
using index::Value;

inline std::vector<float> unit(std::vector<float> v) {
  double n = 0;
  for (float x : v) n += double(x) * x;
  n = std::sqrt(n);
  if (n > 0)
    for (float& x : v) x = float(x / n);
  return v;
}

// A unit vector of `d` values pointing mostly along axis `axis`, with `mix` along `other`.
inline std::vector<float> axis_vec(size_t d, size_t axis, float mix = 0.0f, size_t other = 0) {
  std::vector<float> v(d, 0.0f);
  v[axis] = 1.0f;
  if (mix != 0.0f) v[other] += mix;
  return unit(v);
}

// A unit vector whose dot product with axis 0 is exactly `cos` (up to float16 rounding).
inline std::vector<float> at_cos(size_t d, double cos, size_t side = 1) {
  std::vector<float> v(d, 0.0f);
  v[0] = float(cos);
  v[side] = float(std::sqrt(std::max(0.0, 1.0 - cos * cos)));
  return v;
}

inline std::string f16(const std::vector<float>& v) { return util::to_float16_bytes(v); }

// A picture/text model whose text vectors come from a table (unknown texts: a fixed vector).
class FakePictureModel : public models::ImageEmbedder {
 public:
  explicit FakePictureModel(std::string id = "siglip2-b16-256", size_t d = 8) : id_(std::move(id)), d_(d) {}
  std::string model_id() const override { return id_; }
  models::Matrix embed_text(const std::vector<std::string>& texts) override {
    ++text_calls;
    if (fail_text > 0) {
      --fail_text;
      throw std::runtime_error("out of memory");
    }
    models::Matrix m{texts.size(), d_, {}};
    for (const auto& t : texts) {
      std::vector<float> v;
      {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = text.find(t);
        v = it != text.end() ? it->second : fallback();
      }
      m.data.insert(m.data.end(), v.begin(), v.end());
    }
    return m;
  }
  models::Matrix embed_images(const std::vector<std::string>& jpegs) override {
    ++image_calls;
    models::Matrix m{jpegs.size(), d_, {}};
    for (const auto& j : jpegs) {
      auto it = image.find(j);
      const auto v = it != image.end() ? it->second : fallback();
      m.data.insert(m.data.end(), v.begin(), v.end());
    }
    return m;
  }
  std::vector<float> fallback() const { return fallback_vec.empty() ? axis_vec(d_, d_ - 1) : fallback_vec; }
  std::vector<float> fallback_vec;  // the vector of texts and pictures without an entry

  std::map<std::string, std::vector<float>> text;
  std::map<std::string, std::vector<float>> image;
  std::atomic<int> text_calls{0};
  std::atomic<int> image_calls{0};
  std::atomic<int> fail_text{0};

 private:
  std::mutex mutex_;
  std::string id_;
  size_t d_;
};

class UnloadablePictureModel : public FakePictureModel, public models::Unloadable {
 public:
  using FakePictureModel::FakePictureModel;
  void unload() override { ++unloads; }
  void unload_idle(std::optional<double>) override {}
  std::atomic<int> unloads{0};
};

class FakeQueryModel : public QueryEmbedder {
 public:
  explicit FakeQueryModel(std::string id, std::vector<float> v = {}) : id_(std::move(id)), vec(std::move(v)) {}
  std::string model_id() const override { return id_; }
  std::vector<float> embed_query(const std::string& text) override {
    ++calls;
    last = text;
    if (fail) throw std::runtime_error("model server is not running");
    return vec;
  }
  std::string id_;
  std::vector<float> vec;
  bool fail = false;
  int calls = 0;
  std::string last;
};

// While alive, holds an index build running on another thread at its first matrix file write
// until `open`, and notes a build that wrote one on the thread that made the gate instead.
// Make it after the index it holds, so that it opens before the index waits for its build.
class BuildGate {
 public:
  BuildGate()
      : here_(std::this_thread::get_id()),
        opened_(opening_.get_future().share()),
        // The build's thread holds a copy of the probe, and may still be waking from the wait
        // once the gate is gone: it keeps the future of its own.
        probe_([this, here = here_, opened = opened_](const std::filesystem::path&) {
          if (std::this_thread::get_id() == here)
            ran_here_ = true;
          else
            opened.wait();
          return int64_t(1) << 50;
        }) {}
  ~BuildGate() { open(); }
  void open() {
    if (!open_.exchange(true)) opening_.set_value();
  }
  bool ran_here() const { return ran_here_; }

 private:
  std::thread::id here_;
  std::promise<void> opening_;
  std::shared_future<void> opened_;
  std::atomic<bool> ran_here_{false}, open_{false};
  FreeBytesOverride probe_;
};

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::filesystem::path templ = make_template();
    std::filesystem::copy_file(templ, scratch_ / "index.db");
    conn_.emplace(index::connect(scratch_ / "index.db"));
  }
  void TearDown() override { conn_.reset(); }

  Connection& conn() { return *conn_; }
  const std::filesystem::path& dir() const { return scratch_.root(); }
  Connection open() { return index::connect(scratch_ / "index.db"); }

  std::string library(const std::string& root) {
    const std::string id = util::uuid4();
    conn().execute("INSERT INTO libraries (id, name, root_path) VALUES (?, ?, ?)", {id, root, root});
    return id;
  }

  std::string asset(const std::string& lib, const std::string& path, const std::string& kind = "video") {
    const std::string id = util::uuid4();
    conn().execute(
        "INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind) VALUES (?, ?, ?, ?, 1, ?)",
        {id, lib, path, "fp-" + id, kind});
    return id;
  }

  void set_asset(const std::string& id, const std::string& column, const Value& v) {
    // Column names come from the tests' own fixed texts.
    conn().execute("UPDATE media_assets SET " + column + " = ? WHERE id = ?", {v, id});
  }

  std::string shot(const std::string& asset_id, double start, double end,
                   const std::optional<std::vector<float>>& vec = std::nullopt,
                   const std::string& model = "siglip2-b16-256", const std::string& thumb = "t.jpg",
                   std::optional<double> motion = std::nullopt) {
    const std::string id = util::uuid4();
    conn().execute(
        "INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, embedding, model, motion) "
        "VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?)",
        {id, asset_id, start, end, start, thumb, vec ? Value(index::Blob{f16(*vec)}) : Value(index::Null{}),
         vec ? Value(model) : Value(index::Null{}), motion ? Value(*motion) : Value(index::Null{})});
    return id;
  }

  std::string frame(const std::string& shot_id, const std::string& asset_id, double t, const std::string& thumb,
                    const std::vector<float>& vec, const std::string& model = "siglip2-b16-256") {
    const std::string id = util::uuid4();
    conn().execute(
        "INSERT INTO shot_frames (id, shot_id, asset_id, t, thumb_path, embedding, model) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, shot_id, asset_id, t, thumb, index::Blob{f16(vec)}, model});
    return id;
  }

  // Runs `search` once for each way the picture index can be of another model than the one a
  // search asks with: its first build still runs ("first build"), or the model was just
  // switched and the old model's set is still published ("model switched"). `search` gets an
  // index that answers beside its build, the model to search with and where to note the parts
  // it leaves out, which must be the pictures alone, as loading; the build is held while it
  // runs. Puts a shot with the other model's vectors in `asset_id` first.
  using LeftOutNote = std::function<void(const std::string& part)>;
  void search_while_pictures_are_of_another_model(
      const std::string& asset_id, FakePictureModel& model,
      const std::function<void(VisualIndex& index, FakePictureModel& now, const LeftOutNote& leave)>& search) {
    FakePictureModel other{"clip-vit-b32-q8", 4};
    shot(asset_id, 900, 901, axis_vec(4, 1), "clip-vit-b32-q8");
    conn().commit();
    struct Case {
      const char* what;
      FakePictureModel* before;  // the model whose set is published first; none: nothing is
      FakePictureModel* now;
    };
    const Case cases[] = {{"first build", nullptr, &model}, {"model switched", &model, &other}};
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      VisualIndex index(dir() / ("vectors-" + std::to_string(n++)));
      index.answer_while_loading(true);
      if (c.before) {
        EXPECT_FALSE(index.refresh(conn(), *c.before));
        index.settle();
        ASSERT_EQ(index.model_id(), c.before->model_id());
      }
      std::vector<std::string> left;
      const LeftOutNote leave = [&](const std::string& part) { left.push_back(part); };
      BuildGate gate;
      search(index, *c.now, leave);
      if (HasFatalFailure()) return;
      EXPECT_EQ(left, std::vector<std::string>{loading_part(PART_PICTURES)});
    }
  }

  std::string line(const std::string& asset_id, double start, double end, const std::string& text,
                   const std::string& source = "transcript",
                   const std::optional<std::vector<float>>& vec = std::nullopt,
                   const std::string& vec_model = "e5-small-multilingual-q8",
                   const std::optional<std::string>& language = std::nullopt) {
    const std::string id = util::uuid4();
    conn().execute(
        "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source, language, vec, vec_model) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, asset_id, start, end, text, source, language ? Value(*language) : Value(index::Null{}),
         vec ? Value(index::Blob{f16(*vec)}) : Value(index::Null{}), vec ? Value(vec_model) : Value(index::Null{})});
    return id;
  }

  // The next number of a fixed pseudo-random sequence (xorshift64) whose state is `x`.
  static uint64_t xorshift(uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }

  // Enough lines for their lengths to be kept in memory (ten thousand and more), in a fixed
  // pseudo-random mix: every second one opens with Japanese text, then one to ten of a few
  // English words, some of them prefixes of others. Each line's source comes from `source_of`
  // (its draw of the same sequence), or is "transcript" without one. Inside one write, left for
  // the caller to commit.
  void kept_lengths_corpus(const std::vector<std::string>& files,
                           const std::function<std::string(uint64_t draw)>& source_of = nullptr) {
    const char* words[] = {"kato", "went", "home", "katori", "storm", "night", "harbour"};
    uint64_t x = 0x2545F4914F6CDD1Dull;
    auto next = [&x] { return xorshift(x); };
    conn().begin();
    for (int i = 0; i < 24000; ++i) {
      std::string text = i % 2 == 0 ? "灯台の港" : "";
      const int n = 1 + int(next() % 10);
      for (int w = 0; w < n; ++w) text += std::string(text.empty() ? "" : " ") + words[next() % std::size(words)];
      line(files[size_t(i) % files.size()], double(i), double(i) + 1.5, text,
           source_of ? source_of(next()) : std::string("transcript"));
    }
  }

  // A library of four files holding the corpus above, committed, with its lines' lengths read
  // into memory as a start reads them.
  std::vector<std::string> kept_lengths_library(const std::string& root) {
    const auto lib = library(root);
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) files.push_back(asset(lib, root + "/ep" + std::to_string(i) + ".mkv"));
    kept_lengths_corpus(files);
    conn().commit();
    index::start_kept_lengths(conn());
    index::wait_for_kept_lengths(dir() / "index.db");
    return files;
  }

  // Two runs of the same searches, answer by answer: the same hits in the same order, with the
  // same kinds, snippets and scores. With `found`, every search finds something.
  static void expect_same_answers(const std::vector<std::vector<SearchHit>>& got,
                                  const std::vector<std::vector<SearchHit>>& want, bool found = true) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      if (found) {
        EXPECT_FALSE(want[i].empty());
      }
      ASSERT_EQ(got[i].size(), want[i].size());
      for (size_t k = 0; k < want[i].size(); ++k) {
        EXPECT_EQ(got[i][k].asset_id, want[i][k].asset_id) << k;
        EXPECT_EQ(got[i][k].start_sec, want[i][k].start_sec) << k;
        EXPECT_EQ(got[i][k].kind, want[i][k].kind) << k;
        EXPECT_EQ(got[i][k].snippet, want[i][k].snippet) << k;
        EXPECT_EQ(got[i][k].score, want[i][k].score) << k;
      }
    }
  }

 private:
  static std::filesystem::path make_template() {
    static reelkit::testing::Scratch folder("rk-search-template");
    {
      index::Database db(folder / "index.db");
      auto c = index::connect(folder / "index.db");
      install_change_counters(c);
    }
    return folder / "index.db";
  }

  reelkit::testing::Scratch scratch_{"rk-search"};
  std::optional<Connection> conn_;
};

}  // namespace reelkit::search::testing
