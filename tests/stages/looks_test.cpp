// The looks stage: PE-Core and video-model vectors per shot, copies from identical files and
// repeated shots, progress, cancellation, and the frame supply behind it.
#include "reelkit/ingest/stages/looks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <span>

#include "reelkit/index/repo/repo.h"
#include "reelkit/ingest/looks_cache.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/util/float16.h"
#include "tests/stages/scan_fixture.h"

namespace reelkit::ingest::stages {
namespace {

namespace fs = std::filesystem;
namespace clips = reelkit::ingest::testclips;
using testing::FakeEmbedder;

// Packs a vector the way shot_vectors holds it, two bytes per value, so tests can compare stored
// blobs byte for byte.
std::string half(const std::vector<float>& v) { return util::to_float16_bytes(std::span<const float>(v)); }

// Counts unload() calls so tests can check that the model is given up exactly once, or not at all
// when it was never needed. Idle unloading does nothing and is not counted.
class FakePe : public FakeEmbedder, public models::Unloadable {
 public:
  FakePe() : FakeEmbedder("pe-core-l14-336") {}
  void unload() override { ++unloads; }
  void unload_idle(std::optional<double>) override {}
  std::atomic<int> unloads{0};
};

// Two slots; a request waits until the request after it has answered, so answers come back in
// pairs out of order.
class FakeVle : public VideoEmbedder {
 public:
  std::string model_id() const override { return "qwen3-vl-emb-2b-q8"; }
  int slots() const override { return 2; }
  std::vector<float> embed_frames(const std::vector<std::string>& frames) override {
    int seq;
    {
      // Numbers requests in order of arrival. The lock covers only this step, so the partner
      // request can come in while this one waits.
      std::lock_guard<std::mutex> lock(mutex_);
      seq = next_++;
    }
    // Thrown before any waiting, so a failing request neither blocks on a partner nor shows up in
    // finished_ or order.
    if (fail) throw std::runtime_error("the video model server failed");
    // Request 0 waits for 1, 2 for 3, and so on, which needs both slots busy at once. With total_
    // = 3, request 2 has no partner (3 >= 3) and goes straight on. A test that never calls
    // expect() leaves total_ at 0, so no request waits. The five-second limit keeps a missing
    // partner from hanging the test.
    if (seq % 2 == 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(5),
                   [&] { return finished_.count(seq + 1) || seq + 1 >= total_ || released_; });
    }
    std::string joined;
    for (const auto& f : frames) joined += f + "|";
    auto v = FakeEmbedder::hashed(joined);
    // The waiting lock ended with its block above, so taking the same mutex again here cannot
    // deadlock. Recording and notifying under it means a waiting partner cannot miss the change.
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.insert(seq);
    order.push_back(seq);
    cv_.notify_all();
    return v;
  }
  // Has to join frames exactly as embed_frames does. The "|" after each frame keeps {"a", "b"}
  // apart from {"ab"}, so a wrong split of frames changes the vector.
  static std::vector<float> expected(const std::vector<std::string>& frames) {
    std::string joined;
    for (const auto& f : frames) joined += f + "|";
    return FakeEmbedder::hashed(joined);
  }
  // The number of requests to come (an even last one has no partner to wait for).
  void expect(int total) { total_ = total; }
  // Wakes every waiting request (the stage stopped taking answers).
  void release() {
    // Set under the lock so that a request between testing its condition and going to sleep cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  // Sequence numbers in the order the answers were finished, not the order the requests came in.
  // Tests read it after the run, and an empty list means the video model was never asked.
  std::vector<int> order;
  bool fail = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<int> finished_;
  int next_ = 0;
  int total_ = 0;
  bool released_ = false;
};

// Runs the stage on fake models and records what it does to them: calls_ holds GPU releases and
// server stops in order, details_ the progress texts, samples_ the number of decodes asked for.
// Helpers build files with known shots and archives with known frames, so each stored vector can
// be traced back to one frame.
class LooksTest : public testing::PictureStageTest {
 protected:
  void SetUp() override {
    PictureStageTest::SetUp();
    looks_.pe_core = [this]() -> models::ImageEmbedder& { return pe_; };
    looks_.video_embedder = [this]() -> VideoEmbedder& { return vle_; };
    looks_.release_gpu_models = [this] { calls_.push_back("release"); };
    // Records the names to keep as well: {"vle"} becomes "stop vle" and an empty list plain
    // "stop", so tests can tell the two kinds of stop apart.
    looks_.stop_llama = [this](const std::vector<std::string>& keep) {
      std::string s = "stop";
      for (const auto& k : keep) s += " " + k;
      calls_.push_back(s);
    };
    // Stands in for the decode and returns no frames. Tests that want the real decode set
    // looks_.sample to null.
    looks_.sample = [this](const std::string&, int, int, std::optional<double>, const std::string&) {
      ++samples_;
      return Sampling{};
    };
    features_.on = true;
  }

  // A video file of n two-second shots; `pics` gives each shot a picture-search vector (axis k).
  std::string make_file(const std::string& name, size_t n, const std::string& fingerprint,
                        const std::vector<int>& pics = {}) {
    fs::path path = scratch_ / "media" / name;
    std::string id = add_asset(path, fingerprint, "video", 640, 2.0 * double(n));
    db_->session([&](index::Connection& c) {
      std::vector<index::ShotRow> rows;
      for (size_t i = 0; i < n; ++i) {
        // Shot i covers 2i to 2i + 2 seconds with its keyframe in the middle: shot 1 is 2 to 4 s,
        // keyframe at 3 s. The thumbnail path is only recorded; no file is written here.
        index::ShotRow r{2.0 * i, 2.0 * i + 2, 2.0 * i + 1, id + "/" + detail::keyframe_name(i), std::nullopt,
                         std::nullopt};
        // A one-hot vector with eight places, so an axis must be below 8. Two shots with the same
        // axis have identical vectors and can be found as repeats; different axes are at right
        // angles. Shots beyond the end of `pics` get no vector.
        if (i < pics.size()) {
          std::vector<float> v(8, 0.0f);
          v[size_t(pics[i])] = 1.0f;
          r.embedding = half(v);
        }
        rows.push_back(r);
      }
      index::replace_shots(c, id, rows, std::string("siglip2-b16-256"));
    });
    return id;
  }

  // Kept looks frames for every shot: "pe-<i>" and one video frame "v-<i>" (none where `skip`).
  void write_archive(const std::string& id, const std::set<size_t>& no_pe = {}, const std::set<size_t>& no_v = {},
                     const std::string& prefix = "") {
    // Gets one entry per shot, even where a frame is left out, with spans read back from the
    // database. An archive whose shot list differs from the stored one is ignored, so the two have
    // to agree.
    std::vector<looks_cache::ShotLooks> kept;
    auto rows = shots(id);
    for (size_t i = 0; i < rows.size(); ++i) {
      LooksFrames f;
      // The "JPEG" is plain text. The fake embedders hash the bytes without decoding them, so the
      // expected vector follows from the shot number.
      if (!no_pe.count(i)) f.pe = {rows[i].start_sec + 1, make_jpeg(prefix + "pe-" + std::to_string(i))};
      if (!no_v.count(i)) f.vle.push_back({rows[i].start_sec + 1, make_jpeg(prefix + "v-" + std::to_string(i))});
      kept.push_back({{rows[i].start_sec, rows[i].end_sec}, f});
    }
    looks_cache::write(archive(id), kept);
  }
  fs::path archive(const std::string& id) { return looks_cache::path_for(settings_.cache_dir(), id); }

  std::map<std::string, std::string> vectors(const std::string& id, const std::string& model) {
    // Maps shot id to stored bytes. A shot without a row is missing from the map, so its size
    // counts the shots that have a vector for this model.
    return db_->session([&](index::Connection& c) {
      std::map<std::string, std::string> out;
      for (const auto& r : c.query("SELECT shot_id, vec FROM shot_vectors WHERE asset_id = ? AND model = ?", {id, model}))
        out[r.text("shot_id")] = r.blob("vec");
      return out;
    });
  }

  // Runs the stage on one asset with checkpoints and progress texts recorded, and returns its
  // summary line. Whatever the stage throws passes through to the test.
  std::string run(const std::string& id) {
    auto ctx = context(id, "looks");
    ctx.on_checkpoint = [this] {
      ++checkpoints_;
      if (cancel_at_ && checkpoints_ == cancel_at_) {
        // Requests may still be waiting for a partner that will no longer be sent. Without this
        // wake-up the cancelled stage could be held up until their five-second limit.
        vle_.release();
        throw JobCancelled();
      }
    };
    ctx.on_detail = [this](const std::string& t) { details_.push_back(t); };
    return run_looks(ctx, looks_);
  }

  FakePe pe_;
  FakeVle vle_;
  LooksServices looks_;
  std::vector<std::string> calls_;
  std::vector<std::string> details_;
  int samples_ = 0;
  // Number of the checkpoint that cancels, counted from 1; 0 means never.
  int cancel_at_ = 0;
};

const char* kPe = "pe-core-l14-336";
const char* kVle = "qwen3-vl-emb-2b-q8";

TEST_F(LooksTest, MakesBothHalvesWithProgress) {
  std::string id = make_file("a.mkv", 120, "fa");
  write_archive(id);
  vle_.expect(120);
  EXPECT_EQ(run(id), "120 of 120 shots, 0 copied from repeats; pe-core-l14-336, qwen3-vl-emb-2b-q8");
  // The first half counts up to 120. Once the video half begins, the total doubles and the
  // finished PE-Core shots stay in the count: 120 + 50 = 170 and 120 + 100 = 220 of 240.
  EXPECT_EQ(details_, (std::vector<std::string>{
                          "Watching shots in a.mkv (0/120)", "Watching shots in a.mkv (50/120)",
                          "Watching shots in a.mkv (100/120)", "Watching shots in a.mkv (170/240)",
                          "Watching shots in a.mkv (220/240)"}));
  // One release and one stop for the whole file, not one per shot. The stop spares "vle", the
  // server the second half needs.
  EXPECT_EQ(calls_, (std::vector<std::string>{"release", "stop vle"}));
  EXPECT_EQ(pe_.unloads, 1);
  EXPECT_EQ(samples_, 0);  // the kept frames spared a decode
  EXPECT_FALSE(fs::exists(archive(id)));
  // Answers came back out of order and still sit on their own shots.
  std::vector<int> in_order(vle_.order.size());
  std::iota(in_order.begin(), in_order.end(), 0);
  // Guards the test itself: had the answers arrived in order, the per-shot checks below would not
  // show that each answer is matched to its own shot.
  EXPECT_NE(vle_.order, in_order);
  auto rows = shots(id);
  auto pe = vectors(id, kPe), vle = vectors(id, kVle);
  ASSERT_EQ(pe.size(), 120u);
  ASSERT_EQ(vle.size(), 120u);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Shot i was given the text "pe-<i>", so a vector stored on a neighbouring shot would have a
    // different hash.
    EXPECT_EQ(pe[rows[i].id], half(FakeEmbedder::hashed("pe-" + std::to_string(i)))) << i;
    EXPECT_EQ(vle[rows[i].id], half(FakeVle::expected({"v-" + std::to_string(i)}))) << i;
    // Eight values at two bytes each.
    EXPECT_EQ(vle[rows[i].id].size(), 16u);
  }
  // One picture per PE-Core call.
  EXPECT_EQ(pe_.batches, std::vector<size_t>(120, 1));
}

TEST_F(LooksTest, CancellingKeepsPeRowsAndTheArchive) {
  std::string id = make_file("a.mkv", 120, "fa");
  write_archive(id);
  vle_.expect(120);
  // Checkpoints: after the frames (1), PE-Core at 0, 50, 100 (2-4), after 50 answers (5).
  cancel_at_ = 5;
  EXPECT_THROW(run(id), JobCancelled);
  // The PE-Core rows are stored before the video half starts, so a cancel there does not lose
  // them.
  EXPECT_EQ(vectors(id, kPe).size(), 120u);
  // Fifty answers had already come back, yet none is stored: a cancelled video half leaves no
  // partial rows.
  EXPECT_TRUE(vectors(id, kVle).empty());
  // The archive is removed only after a full run, so the next attempt still finds its frames
  // without a decode.
  EXPECT_TRUE(fs::exists(archive(id)));
}

TEST_F(LooksTest, AFailedRequestKeepsPeRows) {
  std::string id = make_file("a.mkv", 3, "fa");
  write_archive(id);
  // Makes each video request throw. The error has to reach the caller as a failure of the stage,
  // after the PE-Core half has been stored.
  vle_.fail = true;
  EXPECT_THROW(run(id), std::runtime_error);
  EXPECT_EQ(vectors(id, kPe).size(), 3u);
  EXPECT_TRUE(vectors(id, kVle).empty());
  EXPECT_TRUE(fs::exists(archive(id)));
}

TEST_F(LooksTest, NoShotsIsSkipped) {
  std::string id = make_file("a.mkv", 0, "fa");
  // An archive with an empty shot list, there only to show that a skipped stage leaves it alone.
  looks_cache::write(archive(id), {});
  // Caught by hand because the reason text has to be checked too, which EXPECT_THROW alone cannot
  // do.
  try {
    run(id);
    FAIL() << "expected StageSkipped";
  } catch (const StageSkipped& e) {
    EXPECT_STREQ(e.reason(), "no shots");
  }
  EXPECT_TRUE(fs::exists(archive(id)));
  EXPECT_TRUE(pe_.batches.empty());
}

TEST_F(LooksTest, CopiesEveryModelFromAnIdenticalFile) {
  // Same fingerprint but 10 shots against 12, so the copy has to cope with lists of unequal
  // length.
  std::string src = make_file("a.mkv", 10, "same");
  std::string id = make_file("b.mkv", 12, "same");
  db_->session([&](index::Connection& c) {
    index::set_stage(c, src, "looks", 1, "done", std::string("done"), std::nullopt);
    for (const char* model : {kPe, "old-model"}) {
      std::vector<index::ShotVectorRow> rows;
      // The blob is the model name followed by the shot index, so a copied row tells which model
      // and which shot it came from. "old-model" is not one the stage computes with, which shows
      // that the copy takes whatever models the source has.
      for (const auto& s : index::shots_for_asset(c, src)) rows.push_back({s.id, std::string(model) + std::to_string(s.idx)});
      index::replace_shot_vectors(c, src, model, rows);
    }
  });
  write_archive(id);
  // The summary gives the file's own 12 shots, not the 10 that received vectors.
  EXPECT_EQ(run(id), "12 shots; copied from an identical file");
  auto rows = shots(id);
  auto pe = vectors(id, kPe), old = vectors(id, "old-model");
  EXPECT_EQ(pe.size(), 10u);
  EXPECT_EQ(old.size(), 10u);
  // Copies go by shot index: source shot 9 lands on shot 9 here. Shots 10 and 11 have no
  // counterpart and stay without a vector instead of being computed.
  EXPECT_EQ(pe[rows[9].id], std::string(kPe) + "9");
  EXPECT_FALSE(pe.count(rows[10].id));
  EXPECT_FALSE(fs::exists(archive(id)));
  EXPECT_TRUE(pe_.batches.empty());
  EXPECT_TRUE(vle_.order.empty());
  // Copying needs no model, so no GPU memory is released and no server is stopped.
  EXPECT_TRUE(calls_.empty());

  // A done identical file without vectors on these shots: computed as usual.
  std::string empty_src = make_file("c.mkv", 2, "other");
  std::string id2 = make_file("d.mkv", 2, "other");
  db_->session([&](index::Connection& c) { index::set_stage(c, empty_src, "looks", 1, "done", std::nullopt, std::nullopt); });
  write_archive(id2);
  EXPECT_EQ(run(id2), "2 of 2 shots, 0 copied from repeats; pe-core-l14-336, qwen3-vl-emb-2b-q8");
}

TEST_F(LooksTest, CompletePeVectorsAreNotMadeAgain) {
  std::string id = make_file("a.mkv", 3, "fa");
  db_->session([&](index::Connection& c) {
    std::vector<index::ShotVectorRow> rows;
    // Both models start with the same marker on every shot, so the checks at the end show which
    // half was skipped and which was redone.
    for (const auto& s : index::shots_for_asset(c, id)) rows.push_back({s.id, "before"});
    index::replace_shot_vectors(c, id, kPe, rows);
    index::replace_shot_vectors(c, id, kVle, rows);
  });
  write_archive(id);
  vle_.expect(3);
  EXPECT_EQ(run(id), "3 of 3 shots, 0 copied from repeats; pe-core-l14-336, qwen3-vl-emb-2b-q8");
  EXPECT_TRUE(pe_.batches.empty());
  // The model was never used for this file, so there is nothing to unload.
  EXPECT_EQ(pe_.unloads, 0);
  for (const auto& [shot, vec] : vectors(id, kPe)) EXPECT_EQ(vec, "before");
  for (const auto& [shot, vec] : vectors(id, kVle)) EXPECT_NE(vec, "before");  // made again
}

TEST_F(LooksTest, ShotsWithoutFramesAndRepeats) {
  // b.mkv is finished: both models' vectors on every shot. a.mkv repeats its two shots, except
  // that b's second shot has no PE-Core vector.
  std::string b = make_file("b.mkv", 2, "fb", {1, 2});
  db_->session([&](index::Connection& c) {
    auto rows = index::shots_for_asset(c, b);
    // Only the video model gets a vector on both shots. The gap in the PE-Core rows below shows
    // what a copy does when the twin shot is incomplete.
    index::replace_shot_vectors(c, b, kVle, {{rows[0].id, "vle-b0"}, {rows[1].id, "vle-b1"}});
    index::replace_shot_vectors(c, b, kPe, {{rows[0].id, "pe-b0"}});
  });
  std::string a = make_file("a.mkv", 3, "fa", {1, 2, 5});
  // Shot 2 has neither a kept frame nor a stored thumbnail.
  write_archive(a, {2}, {2});
  // Shots 0 and 1 share axes 1 and 2 with b.mkv and are copied. Shot 2, on axis 5, matches nothing
  // and has no frame, so it is not made either: 0 made, 2 copied. The stage still finishes without
  // an error.
  EXPECT_EQ(run(a), "0 of 3 shots, 2 copied from repeats; pe-core-l14-336, qwen3-vl-emb-2b-q8");
  auto rows = shots(a);
  EXPECT_EQ(vectors(a, kVle), (std::map<std::string, std::string>{{rows[0].id, "vle-b0"}, {rows[1].id, "vle-b1"}}));
  // Shot 1 has a kept PE-Core frame but gets no vector: a repeat takes what its twin has, and the
  // gap is not filled by computing.
  EXPECT_EQ(vectors(a, kPe), (std::map<std::string, std::string>{{rows[0].id, "pe-b0"}}));
  EXPECT_TRUE(pe_.batches.empty());
  EXPECT_TRUE(vle_.order.empty());
}

// ---- the frame supply ---------------------------------------------------------------------

class LooksFramesTest : public LooksTest {
 protected:
  // Writes a file under the thumbnail folder. Its bytes are plain text, which is enough because
  // the frame supply passes stored files on unread.
  void thumb(const std::string& rel, const std::string& bytes) {
    fs::create_directories((thumbs() / rel).parent_path());
    reelkit::testing::write_text(thumbs() / rel, bytes);
  }
  // Adds only the database row. The picture itself has to be written with thumb() under the same
  // path, or the row points at a missing file.
  void extra(const std::string& shot_id, const std::string& asset_id, double t, const std::string& rel) {
    db_->session([&](index::Connection& c) {
      c.execute("INSERT INTO shot_frames (id, shot_id, asset_id, t, thumb_path) VALUES (?, ?, ?, ?, ?)",
                {index::new_id(), shot_id, asset_id, t, rel});
    });
  }
  // Shows an empty frame as "(none)", so a gap in the list is compared like any other entry and
  // cannot be mistaken for a shorter list.
  static std::vector<std::string> texts(const std::vector<Jpeg>& v) {
    std::vector<std::string> out;
    for (const auto& j : v) out.push_back(j ? *j : "(none)");
    return out;
  }
  // Asks for the frames without running the stage. The asset must exist, as the lookup is
  // dereferenced unchecked.
  ShotFrames supply(const std::string& id) {
    auto asset = db_->session([&](index::Connection& c) { return *index::get_asset(c, id); });
    return looks_frames_for(*db_, settings_, asset, shots(id), looks_);
  }
};

TEST_F(LooksFramesTest, ArchiveHitFallsBackPerShot) {
  std::string id = make_file("a.mkv", 3, "fa");
  auto rows = shots(id);
  // Shot 0: keyframe at 1.0 s plus extras at 0.5 and 1.5 s; shot 1: keyframe and one later extra.
  thumb(rows[0].thumb_path, "k0");
  thumb(id + "/x0a.jpg", "x0a");
  thumb(id + "/x0b.jpg", "x0b");
  // Added in reverse time order on purpose: the expected x0a, k0, x0b below holds only if frames
  // are sorted by time, with the keyframe at 1.0 s placed between the extras.
  extra(rows[0].id, id, 1.5, id + "/x0b.jpg");
  extra(rows[0].id, id, 0.5, id + "/x0a.jpg");
  thumb(rows[1].thumb_path, "k1");
  thumb(id + "/x1.jpg", "x1");
  extra(rows[1].id, id, 3.5, id + "/x1.jpg");
  // Shot 0 is left with nothing in the archive, shot 1 with only its video frame, and shot 2 with
  // both.
  write_archive(id, {0, 1}, {0});
  ShotFrames f = supply(id);
  // An archive with gaps still counts as a hit: the gaps are filled from stored frames, not by
  // decoding the file.
  EXPECT_EQ(samples_, 0);
  // The stored frame chosen for PE-Core is the middle one in time order, not always the keyframe.
  // Of x0a, k0, x0b that is k0 (3 / 2 = 1); of k1, x1 it is x1 (2 / 2 = 1).
  EXPECT_EQ(texts(f.pe), (std::vector<std::string>{"k0", "x1", "pe-2"}));
  EXPECT_EQ(texts(f.vle[0]), (std::vector<std::string>{"x0a", "k0", "x0b"}));
  // The kept video frame wins over the two stored ones, although the same shot's PE-Core frame had
  // to fall back. Each kind of frame falls back on its own.
  EXPECT_EQ(texts(f.vle[1]), (std::vector<std::string>{"v-1"}));
  EXPECT_EQ(texts(f.vle[2]), (std::vector<std::string>{"v-2"}));
}

TEST_F(LooksFramesTest, StoredFramesWithoutPictureSizeOrArchive) {
  std::string id = add_asset(scratch_ / "media" / "w.mkv", "fw", "video", std::nullopt);
  db_->session([&](index::Connection& c) {
    index::replace_shots(c, id, {{0, 2, 1, id + "/0000.jpg", std::nullopt, std::nullopt},
                                 {2, 4, 3, id + "/0001.jpg", std::nullopt, std::nullopt}},
                         std::string("siglip2-b16-256"));
  });
  auto rows = shots(id);
  // The keyframe's file is missing; one extra frame is there.
  thumb(id + "/e.jpg", "e1");
  extra(rows[0].id, id, 1.5, id + "/e.jpg");
  // An archive for another shot list is ignored.
  looks_cache::write(archive(id), {{{0, 2}, {}}});
  ShotFrames f = supply(id);
  EXPECT_EQ(samples_, 0);  // no picture size: no decode
  // The second shot has no frame at all but keeps its place in the list, so positions still match
  // the shot numbers.
  EXPECT_EQ(texts(f.pe), (std::vector<std::string>{"e1", "(none)"}));
  EXPECT_EQ(texts(f.vle[0]), (std::vector<std::string>{"e1"}));
  // With no frames the video list is empty; it does not hold an empty frame.
  EXPECT_TRUE(f.vle[1].empty());
}

TEST_F(LooksFramesTest, DecodesWhenNothingIsKept) {
  looks_.sample = nullptr;  // the real decode
  fs::path clip = scratch_ / "media" / "cuts.mkv";
  fs::create_directories(clip.parent_path());
  fs::copy_file(clips::cut_clip(), clip);
  std::string id = add_asset(clip, "fc");
  db_->session([&](index::Connection& c) {
    index::replace_shots(c, id, {{0, 3, 1.5, id + "/0000.jpg", std::nullopt, std::nullopt},
                                 {3, 8, 5.5, id + "/0001.jpg", std::nullopt, std::nullopt},
                                 {8, 12, 10, id + "/0002.jpg", std::nullopt, std::nullopt}},
                         std::string("siglip2-b16-256"));
  });
  ShotFrames f = supply(id);
  // Must hold before the loop, which indexes the list up to 2.
  ASSERT_EQ(f.pe.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Neither an archive nor a thumbnail was written for this asset, so a frame here can only come
    // from the decode. ASSERT stops the test before an empty frame is dereferenced below.
    ASSERT_TRUE(f.pe[i]) << i;
    EXPECT_EQ(f.pe[i]->substr(0, 2), "\xff\xd8") << i;  // a JPEG
    EXPECT_EQ(f.vle[i].size(), 1u) << i;
  }
}

TEST_F(LooksFramesTest, FfmpegErrorFallsBackToStoredFrames) {
  looks_.sample = nullptr;
  fs::path bad = scratch_ / "media" / "notes.mkv";
  fs::create_directories(bad.parent_path());
  // A text file under a video name: ffmpeg starts but cannot read it, which is the failure that
  // may fall back.
  fs::copy_file(clips::text_file(), bad);
  std::string id = add_asset(bad, "fn");
  db_->session([&](index::Connection& c) {
    index::replace_shots(c, id, {{0, 2, 1, id + "/0000.jpg", std::nullopt, std::nullopt}},
                         std::string("siglip2-b16-256"));
  });
  thumb(id + "/0000.jpg", "k");
  ShotFrames f = supply(id);
  EXPECT_EQ(texts(f.pe), (std::vector<std::string>{"k"}));
  EXPECT_EQ(texts(f.vle[0]), (std::vector<std::string>{"k"}));

  // ffmpeg that cannot be started is not a decoding failure: it passes on.
  settings_.ffmpeg_path = (scratch_ / "no-such-ffmpeg").string();
  // The thumbnail used a moment ago is still on disk, so the throw shows that the fallback is not
  // taken for this error.
  EXPECT_THROW(supply(id), util::ProgramNotFound);
}

// ---- the PE-Core pass ---------------------------------------------------------------------

class LooksPassTest : public LooksTest {
 protected:
  // Builds the small host the pass runs against in place of a full runner: a real job row, a
  // counting checkpoint, and a due test under the control of the test.
  void SetUp() override {
    LooksTest::SetUp();
    job_ = db_->session([&](index::Connection& c) { return index::create_job(c, lib_, "looks").id; });
    host_.db = &*db_;
    host_.settings = &settings_;
    // Counts and cancels as run() does, but without waking the video model, since the pass sends
    // it no requests.
    host_.checkpoint = [this](const std::string&) {
      ++checkpoints_;
      if (cancel_at_ && checkpoints_ == cancel_at_) throw JobCancelled();
    };
    // Every asset is due unless the test puts it in done_.
    host_.needs_looks = [this](index::Connection&, const index::Asset& a, bool) { return !done_.count(a.id); };
    trace_ = std::make_shared<ScanTrace>(scratch_ / "traces", job_);
    // Returns null for another job or when tracing is turned off, so the pass has to work without
    // a trace.
    looks_.trace = [this](const std::string& job) { return with_trace_ && job == job_ ? trace_ : nullptr; };
  }
  void pass() { looks_pe_pass(host_, looks_, job_, lib_, false); }
  std::optional<std::string> job_detail() {
    return db_->session([&](index::Connection& c) { return index::get_job(c, job_)->detail; });
  }
  // Turns each trace line into "file stage lane". In "3-a.mkv looks (PE-Core) looks" the stage is
  // "looks (PE-Core)" and the lane is the last word.
  std::vector<std::string> traced() {
    std::vector<std::string> out;
    for (const auto& line : read_scan(scratch_ / "traces", job_))
      out.push_back(line["file"].get<std::string>() + " " + line["stage"].get<std::string>() + " " +
                    line["lane"].get<std::string>());
    return out;
  }

  PassHost host_;
  std::string job_;
  std::set<std::string> done_;
  std::shared_ptr<ScanTrace> trace_;
  bool with_trace_ = true;
};

TEST_F(LooksPassTest, NothingDueTouchesNoModel) {
  std::string a = make_file("a.mkv", 2, "fa");
  // The library's only file is not due, so the pass must end before it frees GPU memory or stops a
  // server.
  done_ = {a};
  pass();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(pe_.unloads, 0);
  EXPECT_TRUE(pe_.batches.empty());
}

TEST_F(LooksPassTest, EmbedsDueFilesWithTheModelLoadedOnce) {
  // Four files, four outcomes in one pass: no shots, vectors already complete, a picture that
  // fails, and one that is embedded normally.
  std::string none = make_file("0-empty.mkv", 0, "f0");
  std::string complete = make_file("1-complete.mkv", 2, "f1");
  db_->session([&](index::Connection& c) {
    std::vector<index::ShotVectorRow> rows;
    for (const auto& s : index::shots_for_asset(c, complete)) rows.push_back({s.id, "kept"});
    index::replace_shot_vectors(c, complete, kPe, rows);
  });
  std::string failing = make_file("2-failing.mkv", 2, "f2");
  std::string a = make_file("3-a.mkv", 3, "f3");
  // The prefix makes the kept bytes "bad-pe-0" and "bad-pe-1", which the embedder below refuses.
  // That fails this one file and leaves the other alone.
  write_archive(failing, {}, {}, "bad-");
  write_archive(a);
  // One vector of two leaves the file incomplete, so the pass takes it up, and the marker shows
  // whether a failed attempt wipes earlier rows.
  db_->session([&](index::Connection& c) {
    index::replace_shot_vectors(c, failing, kPe, {{shots(failing)[0].id, "earlier"}});
  });
  embedder_.vector_for = nullptr;
  pe_.vector_for = [](const std::string& bytes) {
    if (bytes.rfind("bad-", 0) == 0) throw std::runtime_error("cannot decode");
    return FakeEmbedder::hashed(bytes);
  };
  pass();
  // The stop keeps no server, unlike the stage's "stop vle", because the pass has no video half.
  EXPECT_EQ(calls_, (std::vector<std::string>{"release", "stop"}));
  // Two files reach the model, yet it is unloaded once, at the end of the pass and not after each
  // file.
  EXPECT_EQ(pe_.unloads, 1);
  auto rows = shots(a);
  auto pe = vectors(a, kPe);
  // The failing file did not end the pass: this one still got all its vectors.
  ASSERT_EQ(pe.size(), 3u);
  EXPECT_EQ(pe[rows[2].id], half(FakeEmbedder::hashed("pe-2")));
  // The failed file keeps what it had; the complete one is untouched.
  EXPECT_EQ(vectors(failing, kPe), (std::map<std::string, std::string>{{shots(failing)[0].id, "earlier"}}));
  for (const auto& [shot, vec] : vectors(complete, kPe)) EXPECT_EQ(vec, "kept");
  EXPECT_EQ(job_detail(), std::optional<std::string>("Watching shots in 3-a.mkv"));
  // Only the file that was embedded leaves a trace line; the empty, complete and failed ones leave
  // none.
  EXPECT_EQ(traced(), (std::vector<std::string>{"3-a.mkv looks (PE-Core) looks"}));
  // No video model work in the pass, and the archive stays for the looks stage.
  EXPECT_TRUE(vle_.order.empty());
  EXPECT_TRUE(fs::exists(archive(a)));
}

TEST_F(LooksPassTest, RepeatsAreCopiedAndNoTraceWithoutOne) {
  std::string b = make_file("b.mkv", 2, "fb", {1, 2});
  db_->session([&](index::Connection& c) {
    auto rows = index::shots_for_asset(c, b);
    index::replace_shot_vectors(c, b, kPe, {{rows[0].id, "pe-b0"}, {rows[1].id, "pe-b1"}});
  });
  // b.mkv is not due itself, but its vectors still serve as the source for repeats.
  done_ = {b};
  std::string a = make_file("a.mkv", 2, "fa", {1, 2});
  write_archive(a);
  with_trace_ = false;
  pass();
  auto rows = shots(a);
  EXPECT_EQ(vectors(a, kPe), (std::map<std::string, std::string>{{rows[0].id, "pe-b0"}, {rows[1].id, "pe-b1"}}));
  // Frames for both shots were kept in the archive, yet copying comes first and the model is never
  // asked.
  EXPECT_TRUE(pe_.batches.empty());
  EXPECT_TRUE(traced().empty());
}

TEST_F(LooksPassTest, CancellingUnloads) {
  std::string a = make_file("a.mkv", 1, "fa");
  std::string b = make_file("b.mkv", 1, "fb");
  write_archive(a);
  write_archive(b);
  cancel_at_ = 3;  // before a (1), inside a's shots (2), before b (3)
  EXPECT_THROW(pass(), JobCancelled);
  // The model is unloaded even though the pass ends by an exception; otherwise it would stay in
  // memory after a cancel.
  EXPECT_EQ(pe_.unloads, 1);
  // Each file's rows are stored as it finishes, so a cancel before b.mkv keeps the work done on
  // a.mkv.
  EXPECT_EQ(vectors(a, kPe).size(), 1u);
  EXPECT_TRUE(vectors(b, kPe).empty());
}

// ---- pruning ------------------------------------------------------------------------------

TEST_F(LooksTest, PruningKeepsOnlyWhatIsStillNeeded) {
  EXPECT_EQ(prune_looks_cache(*db_, settings_, true), 0);  // no folder yet
  std::string waiting = make_file("w.mkv", 1, "f1");
  std::string failed = make_file("e.mkv", 1, "f2");
  std::string done = make_file("d.mkv", 1, "f3");
  std::string skipped = make_file("s.mkv", 1, "f4");
  // The four files cover the looks states that decide: no step yet, error, done and skipped. The
  // first two may still need their frames; the last two do not.
  db_->session([&](index::Connection& c) {
    index::set_stage(c, failed, "looks", 1, "error", std::string("boom"), std::nullopt);
    index::set_stage(c, done, "looks", 1, "done", std::nullopt, std::nullopt);
    index::set_stage(c, skipped, "looks", 1, "skipped", std::string("no shots"), std::nullopt);
  });
  fs::path root = archive(waiting).parent_path();
  // One fixed time is used both for the file ages and for the prune call, so the results near the
  // age limit do not depend on how fast the test runs.
  auto now = fs::file_time_type::clock::now();
  auto make = [&](const std::string& name, int age_sec = 0) {
    fs::create_directories(root);
    reelkit::testing::write_text(root / name, "x");
    fs::last_write_time(root / name, now - std::chrono::seconds(age_sec));
  };
  auto listing = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out.insert(e.path().filename().string());
    return out;
  };
  // Writes nine files: five archives, one of them for an asset that does not exist, two .part
  // files and two .tmp files. The .tmp ages, 3599 and 3601 seconds, sit on either side of one
  // hour.
  auto fill = [&] {
    for (const auto& id : {waiting, failed, done, skipped, std::string("gone-asset")}) make(id + ".zip");
    make(waiting + ".part");
    make(done + ".part");
    make("young.tmp", 3599);
    make("old.tmp", 3601);
  };
  fill();
  // Five go: the archives of the done, skipped and unknown assets, the done asset's .part file and
  // old.tmp. A .part file is judged by its asset, as an archive is, and a .tmp file by its age.
  EXPECT_EQ(prune_looks_cache(*db_, settings_, true, now), 5);
  EXPECT_EQ(listing(), (std::set<std::string>{waiting + ".zip", failed + ".zip", waiting + ".part", "young.tmp"}));
  // Looks off: every archive goes; temporary files are still judged by age alone.
  fill();
  // The folder is back to nine files and all but young.tmp go, so the .part files fall with the
  // archives.
  EXPECT_EQ(prune_looks_cache(*db_, settings_, false, now), 8);
  EXPECT_EQ(listing(), (std::set<std::string>{"young.tmp"}));
}

// ---- inside a scan: inline in the deep pass, or left to the idle-time refine job ----------------

using testing::probe_stand_in;

// Connects the runner's hook to the real pass and counts the calls. Both host and services must be
// set before a scan starts, as the hook uses them unchecked.
struct LooksHooks : ScanHooks {
  PassHost host;
  LooksServices* services = nullptr;
  int passes = 0;
  void looks_pe_pass(const std::string& job_id, const std::string& lib_id, bool chars_on) override {
    ++passes;
    // The qualifier is needed: inside this method the plain name finds the member itself, which
    // takes three arguments, and not the free function.
    stages::looks_pe_pass(host, *services, job_id, lib_id, chars_on);
  }
};

// Runs a whole scan through the real runner and stages, with only the probe and the models faked.
// The parameter is the looks_when_idle setting.
class LooksScanTest : public LooksTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    LooksTest::SetUp();
    // The scan has to produce real frames from the clip, so the counting stub is taken out.
    looks_.sample = nullptr;
    media_ = scratch_ / "scan";
    fs::create_directories(media_);
    fs::copy_file(clips::cut_clip(), media_ / "a.mkv");
    // Replaces the fixture's library with one rooted at the scan folder, so the scan finds only
    // the copied clip.
    lib_ = db_->session([&](index::Connection& c) { return index::create_library(c, media_).id; });
    auto registry = std::make_shared<StageRegistry>();
    registry->add("probe", probe_stand_in);
    add_picture_stages(*registry, services_);
    add_looks_stage(*registry, looks_);
    features_ptr_ = std::make_shared<Looks>();
    features_ptr_->on = true;
    hooks_ = std::make_shared<LooksHooks>();
    hooks_->services = &looks_;
    RunnerOptions options;
    options.stages = registry;
    options.hooks = hooks_;
    options.features = features_ptr_;
    // Set before the runner is built from these settings.
    settings_.looks_when_idle = GetParam();
    runner_ = std::make_unique<IngestRunner>(*db_, settings_, options);
    // The host can only be made from a finished runner, while the runner needs the hooks when it
    // is built. So the hooks go in first and get their host here, before any scan runs.
    hooks_->host = pass_host(*runner_);
  }
  // Ends the runner while the database, services and models it works with are still alive.
  void TearDown() override { runner_.reset(); }

  fs::path media_;
  std::shared_ptr<Looks> features_ptr_;
  std::shared_ptr<LooksHooks> hooks_;
  std::unique_ptr<IngestRunner> runner_;
};

TEST_P(LooksScanTest, RunsInlineOrWhenIdle) {
  const bool idle = GetParam();
  index::Job job = runner_->run_index_sync(lib_);
  ASSERT_EQ(job.status, "completed") << job.error.value_or("");
  std::string a = db_->session([&](index::Connection& c) { return index::queue(c, lib_).front().id; });
  // When looks wait for idle time, the scan must not run the PE-Core pass at all; otherwise it
  // runs once for the library.
  EXPECT_EQ(hooks_->passes, idle ? 0 : 1);
  if (idle) {
    // No step is recorded, not even a skipped one, so the file still counts as waiting for looks.
    EXPECT_FALSE(step(a, "looks"));
    EXPECT_TRUE(fs::exists(archive(a)));  // kept for the refine job
    std::string looks_job = db_->session([&](index::Connection& c) { return index::create_job(c, lib_, "looks").id; });
    // The job has to enter the library before it starts and leave it afterwards. ASSERT stops the
    // test if entry is refused, since refining without it would prove nothing.
    ASSERT_TRUE(runner_->enter_job(lib_, looks_job, true));
    runner_->start_job(looks_job);
    refine_looks(*runner_, looks_, looks_job, lib_);
    runner_->leave_job(lib_, looks_job);
  }
  auto s = step(a, "looks");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "done") << s->detail.value_or("");
  // The stored detail ends with an extra part in square brackets, so the text is cut at the last "
  // [" before comparing.
  EXPECT_EQ(s->detail->substr(0, s->detail->rfind(" [")),
            "3 of 3 shots, 0 copied from repeats; pe-core-l14-336, qwen3-vl-emb-2b-q8");
  // The pass made the PE-Core vectors from the kept frames; the stage only the video half.
  EXPECT_EQ(pe_.batches.size(), 3u);
  EXPECT_EQ(vectors(a, kPe).size(), 3u);
  EXPECT_EQ(vectors(a, kVle).size(), 3u);
  // With both halves stored the archive has served its purpose, whichever route ran the stage.
  EXPECT_FALSE(fs::exists(archive(a)));
}

// Runs each test twice, with false named "Inline" and true named "WhenIdle" in the test output.
INSTANTIATE_TEST_SUITE_P(Looks, LooksScanTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WhenIdle" : "Inline"; });

}  // namespace
}  // namespace reelkit::ingest::stages
