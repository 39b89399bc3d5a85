// The running agent's search re-ranks with the served re-ranker when the enhanced search models
// are chosen: `index` scans two subtitled clips, then GET /api/search on a real `serve` answers
// in the re-ranker's order (the stand-in llama-server scores the line it is told to prefer
// highest), and says it re-ranked.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "reelkit/models/hub.h"
#include "reelkit/models/qwen_text.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "reelkit/util/pyjson.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;
using util::json;

const std::string AGENT = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";
const std::string FAKE_LLAMA = std::string(RK_BINARY_DIR) + "/tests/fake_llama_server";

// An ASSERT here returns from this helper alone, so after a failed ffmpeg run the calling test
// carries on and stops at a later check.
void make_clip(const fs::path& out) {
  auto r =
      util::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=64x48:rate=10:duration=6", "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
                         "-shortest", "-c:v", "mpeg4", "-c:a", "aac", out.string()},
                        {.timeout_s = 60});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

void seed(const fs::path& models, const models::GgufModel& m, const std::string& script) {
  fs::path p = models::HubClient::cache_path(models, m.repo, m.file, m.revision);
  fs::create_directories(p.parent_path());
  write_text(p, script);
}

TEST(RerankEndToEnd, TheAgentsSearchReranksWithTheServedReranker) {
  Scratch scratch;
  const fs::path data = scratch / "data", media = scratch / "media";
  fs::create_directories(media);
  make_clip(media / "harbour.mp4");
  make_clip(media / "forest.mp4");
  // Three lines across the two clips contain "keeper", the word searched for below, and just one
  // of them also contains "wolves", so a re-ranked answer has one preferred line and two others.
  write_text(media / "harbour.srt",
             "1\n00:00:00,500 --> 00:00:02,000\nThe keeper lights the lamp\n\n"
             "2\n00:00:03,250 --> 00:00:05,750\nThe keeper never sleeps\n");
  write_text(media / "forest.srt", "1\n00:00:00,500 --> 00:00:02,000\nA keeper of wolves\n");
  fs::create_directories(data);
  // Has to be on disk before `index` starts: the scan and the later `serve` are separate processes
  // that share this data folder.
  write_text(data / "preferences.json", R"({"search_models": "enhanced"})");
  seed(data / "models", models::qwen_text::EMBED_MODEL, R"({"loading_polls": 1})");
  seed(data / "models", models::qwen_text::RERANK_MODEL, R"({"loading_polls": 1, "rerank_prefer": "wolves"})");

  // The hub address is a free local port on which this test starts no server, so a model that was
  // not seeded above can't be fetched.
  const std::map<std::string, std::string> vars = {
      {"RK_DATA_DIR", data.string()},
      {"RK_LOW_PRIORITY", "0"},
      {"RK_LLAMA_SERVER", FAKE_LLAMA},
      {"RK_HUB_ENDPOINT", "http://127.0.0.1:" + std::to_string(free_port())}};
  util::ProcessOptions env;
  env.timeout_s = 300;
  env.env_set = vars;
  auto indexed = util::run_process({AGENT, "index", media.string()}, env);
  ASSERT_EQ(indexed.exit_code, 0) << indexed.out << indexed.err;

  util::ChildProcess::Options o;
  // The same data folder as for `index`, so that `serve` searches what the scan stored.
  o.env_set = vars;
  o.env_set["RK_PORT"] = std::to_string(free_port());
  o.env_set["RK_WATCHDOG"] = "0";
  o.env_set["RK_RESUME_SCANS"] = "0";
  o.env_set["RK_WARM_SEARCH"] = "0";
  util::ChildProcess agent({AGENT, "serve"}, o);
  std::optional<json> file;
  // The agent writes its file some time after it starts, so this polls until a token is there, for
  // at least 1500 x 20 ms = 30 s before giving up.
  for (int i = 0; i < 1500 && !(file && file->contains("token")); ++i) {
    file = util::read_json_file(data / "agent.json");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(file && file->contains("token"));
  httplib::Client c("127.0.0.1", (*file)["port"].get<int>());
  c.set_read_timeout(120, 0);
  httplib::Headers h{{"X-RK-Token", (*file)["token"].get<std::string>()}};

  // Asked not to re-rank, the search keeps its own scores; re-ranked, every line carries the
  // served re-ranker's score for its text (the stand-in gives 1 to the line it prefers).
  for (bool rerank : {false, true}) {
    auto r = c.Get(std::string("/api/search?q=keeper&limit=5&rerank=") + (rerank ? "true" : "false"), h);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json answer = json::parse(r->body);
    EXPECT_EQ(answer["rerank_available"], true) << r->body;
    EXPECT_EQ(answer["reranked"], rerank) << r->body;
    // Hits of other kinds may be among the results, so this is a lower bound; the exact count is
    // taken of subtitle lines alone.
    ASSERT_GE(answer["results"].size(), 3u) << r->body;
    int lines = 0;
    for (const auto& hit : answer["results"]) {
      if (hit["kind"] != "subtitle") continue;
      ++lines;
      const bool preferred = hit["snippet"].get<std::string>().find("wolves") != std::string::npos;
      // Re-ranked, "A keeper of wolves" must carry 1.0 and both lines of the harbour clip 0.0;
      // otherwise the field is null, not zero.
      if (rerank)
        EXPECT_EQ(hit["relevance"], preferred ? 1.0 : 0.0) << hit.dump();
      else
        EXPECT_TRUE(hit["relevance"].is_null()) << hit.dump();
    }
    // Without this count the loop would also pass on an answer that holds no subtitle line.
    EXPECT_EQ(lines, 3) << r->body;
  }
}

}  // namespace
}  // namespace reelkit::testing
