// End to end: a real `serve` is killed with SIGKILL while its scan is inside the characters
// step, then started again on the same data folder. The index must be whole, every shot either
// fully written or untouched at the moment of the kill, and the resumed scan must end with the
// same shot tags and faces as an agent that was never interrupted. The kill point is made
// certain, not timed: the keyframe decode of the characters step goes through an ffmpeg
// wrapper that hands over the first seconds of pictures and then holds until the test lets it
// go, so the step cannot end before the kill.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/ingest/keyframes.h"
#include "reelkit/ingest/shots.h"
#include "reelkit/models/faces.h"
#include "reelkit/models/tagger.h"
#include "reelkit/util/crypto.h"
#include "tests/stages/stand_in_models.h"
#include "tests/support/served.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;
using util::json;

// The stand-in models a characters scan needs, at their pinned places: the picture model, the
// text model, the tagger and the face detector.
void seed_character_models(const fs::path& models) {
  namespace it = ingest::testing;
  for (const auto& [key, file] : models::siglip::FILES())
    it::seed_file(models, models::siglip::REPO, models::siglip::REVISION, file,
                  key == "tokenizer" ? it::fixtures() / "tokenizers" / "bart_bpe.json"
                                     : it::fixtures() / "models" / "siglip" / fs::path(file).filename());
  namespace te = models::text_embed;
  it::seed_file(models, te::REPO, te::REVISION, te::FILES().at("model"),
                it::fixtures() / "models" / "text_embed" / "model_quantized.onnx");
  it::seed_file(models, te::REPO, te::REVISION, te::FILES().at("tokenizer"),
                it::fixtures() / "tokenizers" / "unigram_spm.json");
  for (const auto& [key, file] : models::tagger::FILES())
    it::seed_file(models, models::tagger::REPO, models::tagger::REVISION, file,
                  it::fixtures() / "models" / "tagger" / file);
  fs::create_directories(models / models::faces::MODEL_ID);
  fs::copy_file(it::fixtures() / "models" / "faces" / models::faces::MODEL_ID / models::faces::MODEL_FILE,
                models / models::faces::MODEL_ID / models::faces::MODEL_FILE, fs::copy_options::overwrite_existing);
}

fs::path db_of(const fs::path& data) {
  Settings s;
  s.data_dir = data;
  return s.db_path();
}

// Per shot (by idx): its tag text and its faces (sorted), as the index holds them.
using Snapshot = std::map<int64_t, std::string>;
Snapshot snapshot(const fs::path& data) {
  index::Database db(db_of(data));
  return db.session([&](index::Connection& c) {
    Snapshot out;
    for (const auto& s : c.query("SELECT id, idx, tags FROM shots ORDER BY idx")) {
      std::vector<std::string> faces;
      for (const auto& f : c.query("SELECT x0, y0, x1, y1, score, tag, tag_score, fingerprint, crop_path "
                                   "FROM faces WHERE shot_id = ?",
                                   {s.text("id")})) {
        Settings st;
        st.data_dir = data;
        faces.push_back(std::to_string(f.real(0)) + "," + std::to_string(f.real(1)) + "," + std::to_string(f.real(2)) +
                        "," + std::to_string(f.real(3)) + "," + std::to_string(f.real(4)) + "," + f.text("tag") + "," +
                        std::to_string(f.opt_real("tag_score").value_or(-1)) + "," +
                        util::sha256_hex(f.blob("fingerprint")) + "," +
                        (fs::exists(st.thumbs_dir() / f.text("crop_path")) ? "thumb" : "no thumb"));
      }
      std::sort(faces.begin(), faces.end());
      std::string sig = "tags=" + s.opt_text("tags").value_or("<none>");
      for (const auto& f : faces) sig += " | " + f;
      out[s.integer("idx")] = sig;
    }
    return out;
  });
}

std::optional<std::string> step_status(const fs::path& data, const std::string& stage) {
  index::Database db(db_of(data));
  return db.session([&](index::Connection& c) -> std::optional<std::string> {
    auto r = c.query_one("SELECT status FROM asset_stages WHERE stage = ?", {stage});
    return r ? r->opt_text(0) : std::nullopt;
  });
}

// Waits (up to a generous bound, so a broken agent fails the test instead of hanging it) until
// the library's newest scan job has ended; returns its record.
json wait_scan_end(const ServedAgent& agent, const std::string& lib) {
  json last;
  for (int i = 0; i < 6000; ++i) {
    auto [status, jobs] = agent.call("GET", "/api/jobs?library_id=" + lib);
    if (status == 200 && jobs.is_array() && !jobs.empty()) {
      last = jobs[0];
      const std::string s = last["status"];
      if (s == "completed" || s == "failed" || s == "cancelled") return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

std::string make_library(const ServedAgent& agent, const fs::path& folder) {
  EXPECT_TRUE(agent.accept_terms());
  auto [status, made] = agent.call("POST", "/api/libraries", {{"path", folder.string()}});
  EXPECT_EQ(status, 201) << made.dump();
  return made["library"]["id"];
}

void prepare_data(const fs::path& data) {
  fs::create_directories(data);
  seed_character_models(data / "models");
  // Characters on whatever this PC is; no generated captions (not under test here).
  write_text(data / "preferences.json", R"({"find_characters": "on", "describe_shots": "off"})");
}

TEST(CharactersKill, AKilledScanLeavesWholeShotsAndResumesToTheSameRows) {
  ASSERT_TRUE(fs::exists(agent_program()));
  Scratch scratch;
  const fs::path media = scratch / "media";
  fs::create_directories(media);
  const fs::path clip = media / "episode.mkv";
  // Eight 2-second shots of distinct pictures, no sound.
  const std::vector<std::string> sources = {"color=c=red",   "testsrc",   "color=c=blue",   "testsrc2",
                                            "color=c=green", "smptebars", "color=c=yellow", "rgbtestsrc"};
  std::vector<std::string> args;
  std::string graph;
  for (size_t i = 0; i < sources.size(); ++i) {
    args.insert(args.end(),
                {"-f", "lavfi", "-i",
                 sources[i] + (sources[i].find('=') == std::string::npos ? "=" : ":") + "s=640x360:d=2:r=24"});
    graph += "[" + std::to_string(i) + ":v]";
  }
  graph += "concat=n=" + std::to_string(sources.size()) + ":v=1:a=0[v]";
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                           "24", "-pix_fmt", "yuv420p", clip.string()});
  ASSERT_TRUE(make_media(args));

  // The uninterrupted scan.
  const fs::path reference_data = scratch / "reference";
  prepare_data(reference_data);
  Snapshot reference;
  {
    ServedAgent agent(reference_data);
    ASSERT_TRUE(agent.ready());
    json job = wait_scan_end(agent, make_library(agent, media));
    ASSERT_EQ(job["status"], "completed") << job.dump();
    ASSERT_EQ(step_status(reference_data, "characters"), "done");
    reference = snapshot(reference_data);
  }
  ASSERT_GE(reference.size(), 4u);

  // The keyframe decode of the characters step: the same command the step runs.
  ingest::KeyframeReader probe(clip.string(), 640, 360, 16.0, {}, "ffmpeg");
  const auto& cmd = probe.command();
  const auto vf = std::find(cmd.begin(), cmd.end(), "-vf");
  ASSERT_NE(vf, cmd.end());
  const std::string filter = *(vf + 1);
  const size_t frame_bytes = size_t(probe.size().width) * size_t(probe.size().height) * 3;
  const size_t handed = frame_bytes * size_t(probe.fps() * 5);  // the first 5 seconds
  const fs::path hold = scratch / "hold", held = scratch / "held", wrapper = scratch / "ffmpeg";
  write_text(wrapper,
             "#!/bin/sh\n"
             "case \"$*\" in\n"
             "  *'" +
                 filter +
                 "'*)\n"
                 "    if [ -e '" +
                 hold.string() +
                 "' ]; then\n"
                 "      out=\"$(mktemp)\"\n"
                 "      ffmpeg \"$@\" > \"$out\" || exit 1\n"
                 "      head -c " +
                 std::to_string(handed) +
                 " \"$out\"\n"
                 "      touch '" +
                 held.string() +
                 "'\n"
                 "      while [ -e '" +
                 hold.string() +
                 "' ]; do sleep 0.1; done\n"
                 "      rm -f \"$out\"\n"
                 "      exit 1\n"
                 "    fi;;\n"
                 "esac\n"
                 "exec ffmpeg \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  write_text(hold, "");

  const fs::path data = scratch / "data";
  prepare_data(data);
  std::string lib;
  {
    ServedAgent agent(data, {{"RK_FFMPEG_PATH", wrapper.string()}});
    ASSERT_TRUE(agent.ready());
    lib = make_library(agent, media);
    for (int i = 0; i < 6000 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(held)) << "the characters step never decoded its keyframes";
    // Killed once the first shots handed over are stored, while the later ones wait.
    auto shots_with_faces = [&] {
      index::Database db(db_of(data));
      return db.session(
          [](index::Connection& c) { return c.query_one("SELECT COUNT(DISTINCT shot_id) FROM faces")->integer(0); });
    };
    for (int i = 0; i < 6000 && shots_with_faces() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(shots_with_faces(), 0);
    agent.kill_now();
    // The step was cut off inside: the decode it waits on is still held.
    EXPECT_NE(step_status(data, "characters"), "done");
  }
  fs::remove(hold);
  // The killed agent's address file stays behind; the next agent writes its own once ready.
  fs::remove(data / "agent.json");

  {
    index::Database db(db_of(data));
    db.session([&](index::Connection& c) { EXPECT_EQ(c.query_one("PRAGMA integrity_check")->text(0), "ok"); });
  }
  // Every shot is as the finished scan has it, or untouched.
  const Snapshot killed = snapshot(data);
  ASSERT_EQ(killed.size(), reference.size());
  size_t written = 0;
  for (const auto& [idx, sig] : killed) {
    if (sig == reference.at(idx) && sig != "tags=<none>") ++written;
    EXPECT_TRUE(sig == reference.at(idx) || sig == "tags=<none>") << "shot " << idx << ": " << sig;
  }
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, reference.size());

  // Started again, the agent resumes the scan and ends where the uninterrupted one did.
  ServedAgent again(data);
  ASSERT_TRUE(again.ready());
  json job = wait_scan_end(again, lib);
  EXPECT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(step_status(data, "characters"), "done");
  EXPECT_EQ(snapshot(data), reference);
}

}  // namespace
}  // namespace reelkit::testing
