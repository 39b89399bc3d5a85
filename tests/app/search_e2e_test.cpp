// End to end: ffmpeg-made clips with subtitle files beside them are scanned by `index`, then
// found by a line of their subtitles through `search` on the command line and GET /api/search
// on a real `serve`, with the file and the time range of the line; `score-tests` replays a
// stored test search. This build has no picture model, so both searches say pictures were left
// out.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "reelkit/index/database.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "reelkit/util/pyjson.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;
using util::json;

const std::string AGENT = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";

void make_clip(const fs::path& out) {
  auto r = util::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=64x48:rate=10:duration=6", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=6", "-shortest", "-c:v", "mpeg4", "-c:a", "aac",
                              out.string()},
                             {.timeout_s = 60});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string srt(const std::string& first, const std::string& second) {
  return "1\n00:00:00,500 --> 00:00:02,000\n" + first + "\n\n2\n00:00:03,250 --> 00:00:05,750\n" + second + "\n";
}

TEST(SearchEndToEnd, IndexThenSearchFromTheCommandLineAndOverHttp) {
  Scratch scratch;
  const fs::path data = scratch / "data", media = scratch / "media";
  fs::create_directories(media);
  make_clip(media / "harbour.mp4");
  make_clip(media / "forest.mp4");
  write_text(media / "harbour.srt", srt("Open the gate!", "The lighthouse keeper never sleeps"));
  write_text(media / "forest.srt", srt("Where are the wolves tonight?", "Keep walking north"));

  util::ProcessOptions env;
  env.timeout_s = 300;
  env.env_set = {{"RK_DATA_DIR", data.string()}, {"RK_LOW_PRIORITY", "0"}};
  auto indexed = util::run_process({AGENT, "index", media.string()}, env);
  ASSERT_EQ(indexed.exit_code, 0) << indexed.out << indexed.err;
  EXPECT_NE(indexed.out.find("completed: 2 files scanned"), std::string::npos) << indexed.out;

  auto found = util::run_process({AGENT, "search", "lighthouse keeper never sleeps"}, env);
  ASSERT_EQ(found.exit_code, 0) << found.err;
  const std::string first_line = found.out.substr(0, found.out.find('\n'));
  EXPECT_EQ(first_line, "subtitle      3.25-5.75s  " + (media / "harbour.mp4").string()) << found.out;
  EXPECT_NE(found.out.find("          The [lighthouse] [keeper] [never] [sleeps]\n"), std::string::npos) << found.out;

  auto none = util::run_process({AGENT, "search", "zeppelin"}, env);
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "no results\n");

  // A test search of the line, scored as the app searches now.
  auto scores = util::run_process({AGENT, "score-tests"}, env);
  EXPECT_EQ(scores.out, "no test searches yet (Settings > Test the search, in the panel)\n");
  {
    index::Database db(data / "index.db");
    db.session([&](index::Connection& c) {
      auto asset = c.query_one("SELECT id FROM media_assets WHERE path LIKE '%harbour.mp4'");
      ASSERT_TRUE(asset);
      c.execute("INSERT INTO test_searches (id, query, kind, asset_id, start_sec, end_sec) "
                "VALUES (?, 'wolves tonight', 'dialogue', ?, 0.5, 2.0)",
                {util::uuid4(), asset->text(size_t{0})});
      c.execute("INSERT INTO test_searches (id, query, kind, asset_id, start_sec, end_sec) "
                "VALUES (?, 'lighthouse keeper', 'dialogue', ?, 3.25, 5.75)",
                {util::uuid4(), asset->text(size_t{0})});
    });
  }
  scores = util::run_process({AGENT, "score-tests"}, env);
  EXPECT_EQ(scores.exit_code, 0) << scores.err;
  // The wolves are in the other file (not found); the keeper is found first.
  EXPECT_EQ(scores.out, "Dialogue     2 searches  MRR 0.500  found in the top 10: 50%\n");

  // The shots the picture stage would have stored (its model can't be downloaded here): one
  // shot over the whole forest clip.
  {
    auto conn = index::connect(data / "index.db");
    const auto forest = conn.query_one("SELECT id FROM media_assets WHERE path = ?", {(media / "forest.mp4").string()});
    ASSERT_TRUE(forest);
    conn.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) "
                 "VALUES (?, ?, 0, 0.0, 6.0, 1.0, 'x.jpg')",
                 {util::uuid4(), forest->text(size_t{0})});
    conn.commit();
  }

  // The same search over HTTP on a running agent.
  util::ChildProcess::Options o;
  o.env_set = {{"RK_DATA_DIR", data.string()},
               {"RK_PORT", std::to_string(free_port())},
               {"RK_WATCHDOG", "0"},
               {"RK_LOW_PRIORITY", "0"},
               {"RK_RESUME_SCANS", "0"}};
  util::ChildProcess agent({AGENT, "serve"}, o);
  std::optional<json> file;
  // Waits for the agent's file, not for a time: a loaded machine starts the agent slowly.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!(file && file->contains("token")) && std::chrono::steady_clock::now() < until) {
    file = util::read_json_file(data / "agent.json");
    if (!(file && file->contains("token"))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(file && file->contains("token"));
  httplib::Client c("127.0.0.1", (*file)["port"].get<int>());
  c.set_read_timeout(300, 0);
  httplib::Headers h{{"X-RK-Token", (*file)["token"].get<std::string>()}};
  auto r = c.Get("/api/search?q=where%20are%20the%20wolves&limit=5", h);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json answer = json::parse(r->body);
  ASSERT_FALSE(answer["results"].empty()) << r->body;
  const json& hit = answer["results"][0];
  EXPECT_EQ(hit["path"], (media / "forest.mp4").string());
  EXPECT_EQ(hit["start_sec"], 0.5);
  EXPECT_EQ(hit["end_sec"], 2.0);
  EXPECT_EQ(hit["kind"], "subtitle");
  EXPECT_EQ(hit["snippet"].get<std::string>().find("wolves") != std::string::npos, true);
  EXPECT_TRUE(answer["search_id"].is_string());
  // The scan stored no picture or meaning vectors here and transcribed nothing (their models
  // can't be downloaded): the answer names each part it could not run, and why.
  EXPECT_EQ(answer["left_out"], json::array({"pictures", "meaning", "speech"})) << answer;
  ASSERT_EQ(answer["left_out_why"].size(), 3u) << answer;
  EXPECT_EQ(answer["left_out_why"][0],
            json::parse(R"({"part": "pictures", "reason": "missing", "text": "picture search: no model yet"})"));
  EXPECT_EQ(answer["left_out_why"][1]["text"], "meaning search: no model yet");
  EXPECT_EQ(answer["left_out_why"][2]["text"], "speech: no model yet");

  // With the Shots switch, a line said over a shot answers with the shot itself.
  r = c.Get("/api/search?q=someone%20saying%20%22wolves%22&kinds=visual", h);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  answer = json::parse(r->body);
  ASSERT_FALSE(answer["results"].empty()) << r->body;
  EXPECT_EQ(answer["results"][0]["kind"], "visual") << r->body;
  EXPECT_EQ(answer["results"][0]["path"], (media / "forest.mp4").string());
  EXPECT_LE(answer["results"][0]["start_sec"].get<double>(), 0.5);

  // The file name alone finds the file.
  r = c.Get("/api/search?q=forest", h);
  ASSERT_TRUE(r);
  answer = json::parse(r->body);
  bool file_hit = false;
  for (const auto& x : answer["results"]) file_hit |= x["kind"] == "filename" && x["path"] == (media / "forest.mp4").string();
  EXPECT_TRUE(file_hit) << r->body;
}

// A name and a subtitle line are the library's, not the program's: what `search` prints of them
// reaches the user's terminal, so an escape sequence in either (a title change, a screen clear)
// or a stray byte that an 8-bit terminal reads as one must arrive written out, never raw.
TEST(SearchEndToEnd, TheCommandLineSearchPrintsNoRawControlFromANameOrALine) {
  Scratch scratch;
  const fs::path data = scratch / "data", media = scratch / "media";
  fs::create_directories(media);
  const std::string stem = "evil\x1b]0;owned\x07 \x9b" "2J";
  make_clip(media / (stem + ".mp4"));
  write_text(media / (stem + ".srt"), srt("Nothing here", "\x1b[2Jthe harbour clears\x1b[0m at dawn"));

  util::ProcessOptions env;
  env.timeout_s = 300;
  env.env_set = {{"RK_DATA_DIR", data.string()}, {"RK_LOW_PRIORITY", "0"}};
  auto indexed = util::run_process({AGENT, "index", media.string()}, env);
  ASSERT_EQ(indexed.exit_code, 0) << indexed.out << indexed.err;

  auto found = util::run_process({AGENT, "search", "harbour clears at dawn"}, env);
  ASSERT_EQ(found.exit_code, 0) << found.err;
  ASSERT_NE(found.out, "no results\n");
  for (const std::string* text : {&found.out, &found.err}) {
    for (unsigned char c : *text) {
      EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f && c != 0x9b)) << "raw byte " << int(c) << " in:\n" << *text;
    }
  }
  EXPECT_NE(found.out.find("evil\\x1b]0;owned\\x07 \\x9b2J.mp4"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("\\x1b[2J"), std::string::npos) << found.out;
}

}  // namespace
}  // namespace reelkit::testing
