// The shot records and moments stages against a scripted model server: which frames, names and
// lines each request carries, what is kept and stored, the progress texts, copying from an
// identical file, and that a failed or cancelled run stores nothing.
#include "reelkit/ingest/stages/served_descriptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "reelkit/index/repo/faces.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/lines.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/index/repo/vectors.h"
#include "reelkit/ingest/stage_base.h"
#include "reelkit/ingest/stages/descriptions.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"
#include "tests/models/scripted_server.h"
#include "tests/stages/picture_fixture.h"

namespace reelkit::ingest::stages {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using O = std::optional<std::string>;
using Spans = std::vector<std::pair<size_t, size_t>>;
using Frames = std::vector<std::string>;

// Builds the smallest chat completion answer the stages can read: one choice whose message content
// is the text. The inner explicit json object keeps "choices" an array with one element.
json reply(const std::string& text) { return json{{"choices", {json{{"message", json{{"content", text}}}}}}}; }

// The frames (as the bytes sent) and the prompt of one scripted request.
struct Sent {
  // The decoded image bytes in the order the request listed them. Since each test thumbnail holds
  // its own short name, comparing these strings shows which frames were sent and in what order.
  Frames frames;
  std::string text;
};
// Takes a request apart from the content parts of its first message. A text part replaces the text
// found before it, and every other part is read as an image, so a new kind of part would need its
// own branch here.
Sent sent(const models::test::Call& c) {
  Sent s;
  for (const auto& part : c.body->at("messages")[0]["content"]) {
    if (part["type"] == "text") {
      s.text = part["text"];
    } else {
      // The image arrives as a data URL: the bytes start after the first comma, which cannot be
      // part of the base64 text itself.
      std::string url = part["image_url"]["url"];
      s.frames.push_back(util::base64_decode(url.substr(url.find(',') + 1)));
    }
  }
  return s;
}

// Each expected pair is a half-open range of shot indexes, so {0, 2}, {2, 3} means shots 0 and 1,
// then shot 2. A short tail joins the stretch before it: 20, 20, 10 stays whole, while 20, 20, 20
// is cut after 40 s.
TEST(MomentSpans, CutsBetweenShotsAtTheTarget) {
  struct Case {
    std::vector<double> lengths;
    Spans spans;
  };
  const std::vector<Case> cases = {
      {{10}, {{0, 1}}},    {{10, 10, 10}, {{0, 3}}}, {{20, 20, 20}, {{0, 2}, {2, 3}}},         {{20, 20, 10}, {{0, 3}}},
      {{5, 40}, {{0, 2}}}, {{40, 5}, {{0, 2}}},      {{40, 40, 20}, {{0, 1}, {1, 2}, {2, 3}}}, {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<double, double>> shots;
    // Lays the lengths end to end, so 20, 20, 10 becomes 0-20, 20-40 and 40-50.
    double t = 0;
    for (double len : c.lengths) {
      shots.emplace_back(t, t + len);
      t += len;
    }
    EXPECT_EQ(moment_spans(shots), c.spans) << ::testing::PrintToString(c.lengths);
  }
  // Gaps between shots count towards a stretch.
  EXPECT_EQ(moment_spans({{0, 5}, {25, 30}, {31, 40}}), (Spans{{0, 3}}));
  // The first two shots hold only 10 s of picture but reach from 0 to 30 s with the gap, which is
  // enough for a cut. The last shot of 19 s then stands alone, while the 9 s one in the case above
  // was taken into the stretch.
  EXPECT_EQ(moment_spans({{0, 5}, {25, 30}, {31, 50}}), (Spans{{0, 2}, {2, 3}}));
}

// Runs both stages against one scripted server. The services build real recorder and describer
// objects on the scripted factory, so the request building and answer parsing are the production
// code, while the text model is a fake and the GPU and server calls are only logged.
class DescriptionStagesTest : public testing::PictureStageTest {
 protected:
  void SetUp() override {
    PictureStageTest::SetUp();
    // The stages write their progress text to a job row, so a real one must exist before
    // job_detail() can read it.
    job_ = db_->session([&](index::Connection& c) { return index::create_job(c, lib_, "index").id; });
    id_ = add_asset(scratch_.root() / "Episode 03.mkv", "fp-ep3");
    // Both model services raise the same counter, so made_ == 0 proves that a run ended before it
    // asked for any model.
    services_d_.recorder = [this] {
      ++made_;
      return std::make_shared<models::vlm::ShotRecorder>("/m", 2.0, true, std::nullopt, 300, factory_.fn());
    };
    services_d_.describer = [this] {
      ++made_;
      return std::make_shared<models::moments::MomentDescriber>("/m", 2.0, true, std::nullopt, 300, factory_.fn());
    };
    // Hands out the same object each time, so its call count adds up over several runs and a
    // changed id is seen by the next run.
    services_d_.text_embedder = [this] { return text_; };
    // Release and stop go into one list, which lets a test check their order as well as that each
    // happened once.
    services_d_.release_gpu_models = [this] { events_.push_back("release"); };
    services_d_.stop_llama = [this](const std::string& keep) { events_.push_back("stop all but " + keep); };
  }

  class Texts : public PassageEmbedder {
   public:
    std::string id = "text-1";
    std::string model_id() const override { return id; }
    // Gives every text the same vector of length one (0.36 + 0.64 = 1), stored row after row.
    // Tests can therefore check the size and model of a stored vector, but not which text it came
    // from.
    models::Matrix embed_passages(const std::vector<std::string>& texts) override {
      ++calls;
      models::Matrix m{texts.size(), 2, {}};
      for (size_t i = 0; i < texts.size(); ++i) m.data.insert(m.data.end(), {0.6f, 0.8f});
      return m;
    }
    int calls = 0;
  };

  // Shots of the given lengths, back to back; shot i's keyframe thumbnail holds "k<i>".
  std::vector<std::string> make_shots(const std::string& asset, const std::vector<double>& lengths) {
    std::vector<index::ShotRow> rows;
    double t = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      const std::string path = asset + "/k" + std::to_string(i) + ".jpg";
      write_thumb(path, "k" + std::to_string(i));
      rows.push_back(index::ShotRow{t, t + lengths[i], t + lengths[i] / 2, path});
      t += lengths[i];
    }
    return db_->session([&](index::Connection& c) {
      index::replace_shots(c, asset, rows, "pic");
      std::vector<std::string> ids;
      for (const auto& s : index::shots_of(c, asset)) ids.push_back(s.id);
      return ids;
    });
  }
  void write_thumb(const std::string& rel, const std::string& bytes) {
    fs::create_directories((thumbs() / rel).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // a stage reads them.
    std::ofstream(thumbs() / rel, std::ios::binary) << bytes;
  }
  // An extra frame at t whose thumbnail holds `bytes` (none: no file).
  void add_frame(const std::string& shot_id, double t, const std::string& name, bool file = true) {
    const std::string rel = id_ + "/" + name + ".jpg";
    if (file) write_thumb(rel, name);
    db_->session([&](index::Connection& c) {
      c.execute("INSERT INTO shot_frames (id, shot_id, asset_id, t, thumb_path) VALUES (?, ?, ?, ?, ?)",
                {shot_id + name, shot_id, id_, t, rel});
    });
  }
  void add_character(const std::string& id, const std::string& name, const std::string& source, int hidden = 0,
                     int renamed = 0, O merged = std::nullopt) {
    db_->session([&](index::Connection& c) {
      c.execute("INSERT INTO characters (id, name, source, hidden, renamed, merged_into) VALUES (?, ?, ?, ?, ?, ?)",
                {id, name, source, int64_t(hidden), int64_t(renamed),
                 merged ? index::Value(*merged) : index::Value(index::Null{})});
    });
  }
  void add_face(const std::string& shot_id, const std::string& character) {
    db_->session([&](index::Connection& c) {
      index::add_faces(c, shot_id, id_, {index::FaceRow{1, 1, 5, 5, 0.9, "x.jpg"}});
      // The face goes in first and is then given its character. The IS NULL condition limits the
      // update to the new face, so calling this repeatedly for one shot leaves the earlier faces
      // with their own characters.
      c.execute("UPDATE faces SET character_id = ? WHERE shot_id = ? AND character_id IS NULL", {character, shot_id});
    });
  }
  StageContext ctx(const std::string& stage) {
    auto c = context(id_, stage);
    c.job_id = job_;
    return c;
  }
  O job_detail() {
    return db_->session([&](index::Connection& c) { return index::get_job(c, job_)->detail; });
  }
  template <class F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const StageSkipped& e) {
      return std::string("skipped: ") + e.reason();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  models::test::ScriptedFactory factory_;
  std::shared_ptr<Texts> text_ = std::make_shared<Texts>();
  DescriptionServices services_d_;
  std::vector<std::string> events_;
  int made_ = 0;
  std::string job_, id_;
};

TEST_F(DescriptionStagesTest, RecordFramesAndNames) {
  auto ids = make_shots(id_, {10, 10, 10, 10});
  add_frame(ids[0], 2, "a");  // keyframe at 5: a, k0, b
  add_frame(ids[0], 8, "b");
  add_frame(ids[1], 10.5, "c");  // keyframe at 15: c, d, k1, e, f -> c, k1, f
  add_frame(ids[1], 12, "d");
  add_frame(ids[1], 17, "e");
  add_frame(ids[1], 19, "f");
  add_frame(ids[2], 26, "g");  // keyframe at 25 is the earliest: k2, k2, j
  add_frame(ids[2], 27, "h");
  add_frame(ids[2], 28, "j");
  add_frame(ids[3], 31, "gone", false);  // no file: left out
  auto shots = this->shots(id_);
  // Shot 3 now has neither a keyframe file nor an extra frame file, and the expected result is an
  // empty list rather than an error.
  fs::remove(thumbs() / shots[3].thumb_path);
  db_->session([&](index::Connection& c) {
    EXPECT_EQ(record_frames(c, shots[0], thumbs()), (Frames{"a", "k0", "b"}));
    // The picks are the earliest frame, the keyframe and the latest frame. Where the keyframe is
    // itself the earliest, as in shot 2, it is sent twice instead of being replaced by a frame in
    // between.
    EXPECT_EQ(record_frames(c, shots[1], thumbs()), (Frames{"c", "k1", "f"}));
    EXPECT_EQ(record_frames(c, shots[2], thumbs()), (Frames{"k2", "k2", "j"}));
    EXPECT_EQ(record_frames(c, shots[3], thumbs()), Frames{});
  });

  add_character("zed", "Zed", "tag");
  add_character("ann", "Ann", "tag");
  add_character("ori", "Ori", "cluster", 0, 1);  // renamed by the user
  add_character("unk", "Unknown character 1", "cluster");
  add_character("hid", "Hidden", "tag", 1);
  add_character("mer", "Merged", "tag", 0, 0, "ann");
  for (const char* c : {"zed", "ann", "ann", "ori", "unk", "hid", "mer"}) add_face(ids[0], c);
  db_->session([&](index::Connection& c) {
    // Names come out sorted and once each, though Ann has two faces. The hidden character, the
    // merged one and the cluster that was not renamed are left out; the renamed cluster counts
    // like a tagged name.
    EXPECT_EQ(shot_names(c, ids[0]), (Frames{"Ann", "Ori", "Zed"}));
    EXPECT_EQ(shot_names(c, ids[1]), Frames{});
  });
}

TEST_F(DescriptionStagesTest, RecordsKeepWhatTheModelWroteAndReportEveryTwentyFifthShot) {
  std::vector<double> lengths(30, 2.0);
  auto ids = make_shots(id_, lengths);
  add_character("ann", "Ann", "tag");
  add_face(ids[1], "ann");
  // A description made before: a shot whose request fails keeps it.
  db_->session([&](index::Connection& c) { index::set_caption(c, ids[3], "an old caption", "florence2-base-ft-q8"); });
  // Answers are given on the worker threads, so the map needs a lock.
  std::mutex m;
  std::map<std::string, Sent> seen;  // by first frame
  factory_.server->answer([&](const models::test::Call& call) -> json {
    Sent s = sent(call);
    std::lock_guard g(m);
    // Each shot has just its keyframe here, so the first frame's bytes, "k0" to "k29", identify
    // the shot whatever order the requests arrive in.
    seen[s.frames.at(0)] = s;
    if (s.frames[0] == "k3") throw models::test::io_error();
    if (s.frames[0] == "k4") return reply("");
    return reply("Action: shot " + s.frames[0] + ".");
  });
  auto c = ctx("records");
  std::atomic<int> checkpoints{0};  // called on the recorder's worker threads
  c.on_checkpoint = [&] { ++checkpoints; };
  // Two of the 30 are lost: k3 to the failed request and k4 to the empty answer. Neither stops the
  // run.
  EXPECT_EQ(run_records(c, services_d_), "28 of 30 shots described; qwen3-vl-2b-rec1");
  EXPECT_EQ(events_, (std::vector<std::string>{"release", "stop all but records"}));
  // 30 is not a multiple of 25, so the text from shot 25 is the last one written.
  EXPECT_EQ(job_detail(), O("Describing shots in Episode 03.mkv (25/30)"));
  EXPECT_EQ(checkpoints.load(), 30);
  EXPECT_NE(seen.at("k1").text.find("Ann"), std::string::npos);
  EXPECT_EQ(seen.at("k0").text.find("Ann"), std::string::npos);
  auto rows = shots(id_);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i == 3) {
      EXPECT_EQ(rows[i].caption, O("an old caption"));
      EXPECT_EQ(rows[i].caption_model, O("florence2-base-ft-q8"));
    } else if (i == 4) {
      // An empty answer stores no caption at all, not an empty one.
      EXPECT_EQ(rows[i].caption, std::nullopt);
    } else {
      // The "Action: " label is removed before storing, so "Action: shot k0." becomes "shot k0.".
      EXPECT_EQ(rows[i].caption, O("shot k" + std::to_string(i) + "."));
      EXPECT_EQ(rows[i].caption_model, O(RECORD_MODEL_ID));
      EXPECT_EQ(rows[i].vec_model, O("text-1"));
      ASSERT_TRUE(rows[i].caption_vec);
      // The blob holds half-precision floats and must decode to the two numbers the fake text
      // model gives.
      EXPECT_EQ(util::from_float16_bytes(*rows[i].caption_vec).size(), 2u);
    }
  }
  EXPECT_EQ(text_->calls, 1);  // all records in one call

  // A second run replaces the records and their vectors with the text model of that time.
  text_->id = "text-2";
  // Nothing fails this time, so shot 3's old caption is replaced too. An answer without a label is
  // stored as it stands.
  factory_.server->answer([&](const models::test::Call& call) { return reply("Again " + sent(call).frames[0] + "."); });
  auto again = ctx("records");
  EXPECT_EQ(run_records(again, services_d_), "30 of 30 shots described; qwen3-vl-2b-rec1");
  EXPECT_EQ(shots(id_)[0].caption, O("Again k0."));
  EXPECT_EQ(shots(id_)[0].vec_model, O("text-2"));
}

TEST_F(DescriptionStagesTest, RecordsFailingOrCancelledStoreNothing) {
  auto none = ctx("records");
  EXPECT_EQ(error_of([&] { run_records(none, services_d_); }), "skipped: no shots");
  // The check for shots comes before any model is made.
  EXPECT_EQ(made_, 0);

  auto ids = make_shots(id_, {3, 3, 3});
  db_->session([&](index::Connection& c) { index::set_caption(c, ids[0], "kept", "florence2-base-ft-q8"); });
  factory_.server->answer([](const models::test::Call&) -> json { throw models::test::io_error(); });
  auto c = ctx("records");
  EXPECT_EQ(error_of([&] { run_records(c, services_d_); }), "no shot records were written");

  std::atomic<int> calls{0};
  factory_.server->answer([&](const models::test::Call&) {
    ++calls;
    return reply("Action: something.");
  });
  auto cancelled = ctx("records");
  // The checkpoint throws before the first request goes out, hence zero calls below.
  cancelled.on_checkpoint = [] { throw JobCancelled(); };
  EXPECT_THROW(run_records(cancelled, services_d_), JobCancelled);
  EXPECT_EQ(calls.load(), 0);
  auto rows = shots(id_);
  EXPECT_EQ(rows[0].caption, O("kept"));
  EXPECT_EQ(rows[1].caption, std::nullopt);
  // Neither the failed nor the cancelled run got as far as embedding.
  EXPECT_EQ(text_->calls, 0);
}

TEST_F(DescriptionStagesTest, RecordsOfAnIdenticalFileAreCopiedAndEmbeddedAgain) {
  // The shared fingerprint is what makes this file identical to the first. It has two shots
  // against three, so the last shot has no counterpart to copy from.
  const std::string twin = add_asset(scratch_.root() / "copy.mkv", "fp-ep3");
  make_shots(id_, {3, 3, 3});
  auto twin_ids = make_shots(twin, {3, 3});
  db_->session([&](index::Connection& c) {
    index::set_caption(c, twin_ids[0], "a record", RECORD_MODEL_ID);
    index::set_caption(c, twin_ids[1], "a caption", "florence2-base-ft-q8");
  });
  auto c = ctx("records");
  // Not done there yet: the model runs.
  factory_.server->answer([](const models::test::Call&) { return reply("Who: written."); });
  EXPECT_EQ(run_records(c, services_d_), "3 of 3 shots described; qwen3-vl-2b-rec1");
  EXPECT_EQ(factory_.server->calls().size(), 3u);

  db_->session([&](index::Connection& c) {
    // Only now does the twin count as a source: its records step is done at the current version.
    // The first file's own captions are cleared so that whatever appears next must come from the
    // copy.
    index::set_stage(c, twin, "records", STAGE_VERSIONS.at("records"), "done");
    c.execute("UPDATE shots SET caption = NULL, caption_model = NULL WHERE asset_id = ?", {id_});
  });
  auto copy = ctx("records");
  // One of three: shot 0 has a record to copy, shot 1's counterpart holds another model's caption,
  // and shot 2 has no counterpart.
  EXPECT_EQ(run_records(copy, services_d_), "1 of 3 shots described; copied from an identical file");
  EXPECT_EQ(factory_.server->calls().size(), 3u);  // no request
  auto rows = shots(id_);
  EXPECT_EQ(rows[0].caption, O("a record"));
  EXPECT_EQ(rows[0].vec_model, O("text-1"));
  EXPECT_EQ(rows[1].caption, std::nullopt);  // the other file's caption is not a record
  EXPECT_EQ(rows[2].caption, std::nullopt);

  // Only other models' descriptions there: nothing to copy, the model runs.
  db_->session([&](index::Connection& c) { index::set_caption(c, twin_ids[0], "a caption", "florence2-base-ft-q8"); });
  auto model = ctx("records");
  EXPECT_EQ(run_records(model, services_d_), "3 of 3 shots described; qwen3-vl-2b-rec1");
  // Three requests from the first run and three from this one; the copy in between added none.
  EXPECT_EQ(factory_.server->calls().size(), 6u);
}

TEST_F(DescriptionStagesTest, MomentsCarryTheirFramesLinesAndNames) {
  // Two moments: shots 0-1 (0-40 s), then shots 2-4 (40-70 s).
  auto ids = make_shots(id_, {20, 20, 10, 10, 10});
  // Shot 0 (0-20 s, keyframe 10), shot 1 (20-40 s, keyframe 30); 8 frames in all.
  add_frame(ids[0], 4, "a");
  add_frame(ids[0], 14, "b");
  add_frame(ids[1], 22, "c");
  add_frame(ids[1], 26, "d");
  add_frame(ids[1], 34, "e");
  add_frame(ids[1], 38, "f");
  fs::remove(thumbs() / id_ / "d.jpg");  // picked but unreadable: left out
  add_character("zed", "Zed", "tag");
  add_character("ann", "Ann", "tag");
  add_face(ids[0], "zed");
  add_face(ids[1], "zed");
  add_face(ids[1], "ann");
  // A line belongs to a moment when the two overlap in time; merely touching at an end does not
  // count. "across" at 39-41 overlaps both 0-40 and 40-70, so it must be sent twice.
  db_->session([&](index::Connection& c) {
    index::replace_utterances(c, id_, "transcript",
                              {{-5, 0, "before"},  // ends at the first moment's start
                               {5, 6, "first"},
                               {39, 41, "across"},  // in both moments
                               {60, 70, "second"},
                               {70, 75, "at the end"}});  // starts at the second moment's end
  });
  std::mutex m;
  std::vector<Sent> seen;
  factory_.server->answer([&](const models::test::Call& call) {
    Sent s = sent(call);
    std::lock_guard g(m);
    seen.push_back(s);
    // The answer carries the first frame's name, so the stored text shows which request it belongs
    // to.
    return reply("Action: " + (s.frames.empty() ? std::string("none") : s.frames[0]) + " moment.");
  });
  auto c = ctx("moments");
  EXPECT_EQ(run_moments(c, services_d_), "2 of 2 moments described; qwen3-vl-4b-mom1");
  EXPECT_EQ(events_, (std::vector<std::string>{"release", "stop all but moments"}));
  ASSERT_EQ(seen.size(), 2u);
  // The two requests may arrive in either order. Sorting by frames puts the moment starting with
  // "a" ahead of the one starting with "k2".
  std::sort(seen.begin(), seen.end(), [](const Sent& a, const Sent& b) { return a.frames < b.frames; });
  // Sorted: a(4) k0(10) b(14) c(22) d(26) k1(30) e(34) f(38); positions 0 1 3 4 6 7 -> a k0 c d e f.
  EXPECT_EQ(seen[0].frames, (Frames{"a", "k0", "c", "e", "f"}));
  EXPECT_EQ(seen[1].frames, (Frames{"k2", "k3", "k4"}));
  auto has = [](const Sent& s, const std::string& what) { return s.text.find(what) != std::string::npos; };
  EXPECT_TRUE(has(seen[0], "first") && has(seen[0], "across") && !has(seen[0], "before"));
  EXPECT_TRUE(has(seen[1], "across") && has(seen[1], "second") && !has(seen[1], "at the end"));
  // The names of all the moment's shots are joined, sorted and without repeats: Zed has a face in
  // both shots but is listed once.
  EXPECT_TRUE(has(seen[0], "Ann, Zed."));
  EXPECT_FALSE(has(seen[1], "Zed"));

  auto rows = db_->session([&](index::Connection& c) {
    return c.query(
        "SELECT start_sec, end_sec, shot_id, text, model, vec, vec_model FROM moments "
        "WHERE asset_id = ? ORDER BY start_sec",
        {id_});
  });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].real(0), 0);
  EXPECT_EQ(rows[0].real(1), 40);
  EXPECT_EQ(rows[0].text(2), ids[0]);  // equally long: the earlier
  EXPECT_EQ(rows[0].text(3), "a moment.");
  EXPECT_EQ(rows[0].text(4), "qwen3-vl-4b-mom1");
  EXPECT_EQ(util::from_float16_bytes(rows[0].blob("vec")).size(), 2u);
  EXPECT_EQ(rows[0].text(6), "text-1");
  EXPECT_EQ(rows[1].real(0), 40);
  EXPECT_EQ(rows[1].real(1), 70);
  // Shots 2 to 4 are 10 s each, so the tie again goes to the earliest.
  EXPECT_EQ(rows[1].text(2), ids[2]);
}

TEST_F(DescriptionStagesTest, MomentsLoseOnlyFailedDescriptionsAndKeepEarlierOnesOnFailure) {
  // 25 moments of 30 s, one shot each.
  auto ids = make_shots(id_, std::vector<double>(25, 30.0));
  for (size_t i = 0; i < ids.size(); ++i) fs::remove(thumbs() / id_ / ("k" + std::to_string(i) + ".jpg"));
  db_->session([&](index::Connection& c) {
    std::vector<index::LineRow> lines;
    // Line i runs from second 1 to second 2 of moment i, so each request holds exactly one line
    // and can be recognised by it.
    for (int i = 0; i < 25; ++i) lines.push_back({i * 30.0 + 1, i * 30.0 + 2, "line " + std::to_string(i)});
    index::replace_utterances(c, id_, "transcript", lines);
  });
  factory_.server->answer([&](const models::test::Call& call) -> json {
    Sent s = sent(call);
    EXPECT_TRUE(s.frames.empty());  // every thumbnail is gone: sent without frames
    for (const char* failing : {"line 2\n", "line 7\n", "line 11\n"})
      if (s.text.find(failing) != std::string::npos) throw models::test::io_error();
    if (s.text.find("line 12\n") != std::string::npos) return reply("");
    return reply("Action: something happens.");
  });
  auto c = ctx("moments");
  // 25 less three failed requests and one empty answer.
  EXPECT_EQ(run_moments(c, services_d_), "21 of 25 moments described; qwen3-vl-4b-mom1");
  EXPECT_EQ(job_detail(), O("Describing moments in Episode 03.mkv (20/25)"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM moments WHERE asset_id = ?", {id_}), 21);
  // The moment starting at 60 s is number 2, whose request failed, so it has no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM moments WHERE asset_id = ? AND start_sec = 60", {id_}), 0);

  factory_.server->answer([](const models::test::Call&) -> json { throw models::test::io_error(); });
  auto failed = ctx("moments");
  EXPECT_EQ(error_of([&] { run_moments(failed, services_d_); }), "no moments were described");
  auto cancelled = ctx("moments");
  cancelled.on_checkpoint = [] { throw JobCancelled(); };
  EXPECT_THROW(run_moments(cancelled, services_d_), JobCancelled);
  // Still the 21 rows of the first run: old moments must not be deleted until there are new ones
  // to store.
  EXPECT_EQ(count("SELECT COUNT(*) FROM moments WHERE asset_id = ?", {id_}), 21);

  const std::string empty = add_asset(scratch_.root() / "empty.mkv", "fp-empty");
  // Uses context() directly because ctx() is tied to the file in id_.
  auto none = context(empty, "moments");
  EXPECT_EQ(error_of([&] { run_moments(none, services_d_); }), "skipped: no shots");
}

}  // namespace
}  // namespace reelkit::ingest::stages
