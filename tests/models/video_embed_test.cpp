// The video embedder against a scripted server: which frames go out, the prompt with one
// placeholder per frame, the placeholder cache across restarts, vectors from both answer shapes,
// and the two server forms.
#include <gtest/gtest.h>

#include <cmath>

#include "reelkit/models/served.h"
#include "reelkit/models/video_embed.h"
#include "reelkit/util/crypto.h"
#include "tests/models/scripted_server.h"

namespace reelkit::models::video_embed {
namespace {

using json = nlohmann::json;
using test::Call;
using test::ScriptedFactory;

// Up to four frames all go out. Past that, four are picked at k * (n - 1) / 3 for k = 0 to 3,
// rounded to the nearest index, so the first and last frame stay in. For n = 6 the positions are
// 0, 1.67, 3.33 and 5, which gives 0, 2, 3, 5.
TEST(VideoEmbed, FramesKeptForEachShotLength) {
  struct Case {
    size_t n;
    std::vector<size_t> kept;
  };
  std::vector<Case> cases = {{0, {}},           {1, {0}},          {4, {0, 1, 2, 3}}, {5, {0, 1, 3, 4}},
                             {6, {0, 2, 3, 5}}, {8, {0, 2, 5, 7}}, {10, {0, 3, 6, 9}}};
  for (const auto& c : cases) EXPECT_EQ(kept_frames(c.n), c.kept) << c.n;
}

TEST(VideoEmbed, VectorsFromEitherAnswerShapeAreUnitLength) {
  // The array shape holds a list of rows, and the last row is the one used: {3, 4} has length 5
  // and becomes {0.6, 0.8}, while {9, 9} is ignored.
  std::vector<float> v = vector_of(json::array({json{{"embedding", {{9.0, 9.0}, {3.0, 4.0}}}}}));
  EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f}));
  v = vector_of(json{{"embedding", {0.0, 5.0}}});
  EXPECT_EQ(v, (std::vector<float>{0.0f, 1.0f}));
  // A zero vector has no direction to scale, so it comes back as zeros instead of being divided by
  // its zero length.
  v = vector_of(json{{"embedding", {0.0, 0.0}}});
  EXPECT_EQ(v, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_THROW(vector_of(json{{"vector", {1.0}}}), served::MissingField);
}

// A server whose placeholder carries the number of its current start, so a prompt built before a
// restart can be told from one built after it. The answer lambda holds this object's address, so
// the object has to stay where it was built. The two flags are read at each request and can be set
// after construction.
class Scripted {
 public:
  Scripted() {
    f.server->answer([this](const Call& c) -> json {
      if (c.path == "/props") return json{{"media_marker", "<m" + std::to_string(int(f.server->started.load())) + ">"}};
      if (refuse_stale) {
        std::string p = c.body->at("content").at("prompt_string");
        std::string want = "<m" + std::to_string(int(f.server->started.load())) + ">";
        if (p.find(want) == std::string::npos) throw test::io_error("HTTP 400: bad marker");
      }
      // Checked after the "/props" branch, so with fail set the placeholder is still handed out
      // and only the embedding request breaks.
      if (fail) throw test::io_error("HTTP 500");
      return json{{"embedding", {3.0, 4.0}}};
    });
  }
  ScriptedFactory f;
  bool refuse_stale = false;
  bool fail = false;
};

TEST(VideoEmbed, ShotFramesGoOutWithOnePlaceholderEach) {
  Scripted s;
  VideoEmbedder e("/models", 2.0, true, 300, 4, false, s.f.fn());
  std::vector<std::string> frames = {"f0", "f1", "f2", "f3", "f4"};
  EXPECT_EQ(e.embed_frames(frames), (std::vector<float>{0.6f, 0.8f}));
  auto calls = s.f.server->calls();
  // The placeholder has to be known before the prompt can be written, so the first embedding costs
  // two requests. Of the five frames f2 is left out, as kept_frames(5) is 0, 1, 3, 4.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/props");
  EXPECT_FALSE(calls[0].body.has_value());
  EXPECT_EQ(calls[1].path, "/embedding");
  EXPECT_EQ(calls[1].timeout, 600);
  const json& content = calls[1].body->at("content");
  EXPECT_EQ(content.at("prompt_string"), prompt("<m1><m1><m1><m1>", SHOT_INSTRUCTION));
  EXPECT_EQ(content.at("multimodal_data"),
            json::array({util::base64_encode("f0"), util::base64_encode("f1"), util::base64_encode("f3"),
                         util::base64_encode("f4")}));
  // The placeholder is kept while the server runs on the same start.
  e.embed_frames({"a"});
  // Two calls came before, so a third means one embedding request and no new "/props".
  EXPECT_EQ(s.f.server->calls().size(), 3u);
  // No frames: an empty user turn and no pictures.
  e.embed_frames({});
  const json empty = s.f.server->calls().back().body->at("content");
  EXPECT_EQ(empty.at("prompt_string"), prompt("", SHOT_INSTRUCTION));
  EXPECT_EQ(empty.at("multimodal_data"), json::array());
}

TEST(VideoEmbed, AStalePlaceholderAfterARestartIsRetriedOnce) {
  Scripted s;
  s.refuse_stale = true;
  VideoEmbedder e("/models", 2.0, true, 300, 4, false, s.f.fn());
  // Fills the embedder's placeholder with "<m1>", which the next request then sends to a server
  // that has moved on.
  e.embed_frames({"a"});
  // The server stopped for idleness; the next request starts it again with a new marker.
  s.f.server->answer([&s](const Call& c) -> json {
    // Matches once: it moves the start from 1 to 2 and then fails, so the retry falls through to
    // the checks below.
    if (c.path == "/embedding" && s.f.server->started.load() == 1.0) {
      s.f.server->started.store(2.0);  // this request started the server again
      throw test::io_error("HTTP 400: bad marker");
    }
    if (c.path == "/props") return json{{"media_marker", "<m2>"}};
    std::string p = c.body->at("content").at("prompt_string");
    // A retry that still carried "<m1>" would fail here, so getting {1, 0} back shows that the
    // prompt was rebuilt with the new placeholder.
    if (p.find("<m2>") == std::string::npos) throw test::io_error("HTTP 400: bad marker");
    return json{{"embedding", {1.0, 0.0}}};
  });
  EXPECT_EQ(e.embed_frames({"a"}), (std::vector<float>{1.0f, 0.0f}));
  auto calls = s.f.server->calls();
  // Two calls from the first embedding, then the failed try, the new "/props" and the second try.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2].path, "/embedding");
  EXPECT_EQ(calls[3].path, "/props");
  EXPECT_EQ(calls[4].path, "/embedding");
}

// The start number is the same before and after the failure, so the placeholder cannot be stale
// and a retry would gain nothing.
TEST(VideoEmbed, AFailureOnTheSameStartIsRaisedAtOnce) {
  Scripted s;
  s.fail = true;
  VideoEmbedder e("/models", 2.0, true, 300, 4, false, s.f.fn());
  EXPECT_THROW(e.embed_frames({"a"}), LlamaRequestFailed);
  EXPECT_EQ(s.f.server->calls().size(), 2u);  // the marker and one try
  s.f.server->answer([](const Call&) { return json::object(); });
  // A new embedder holds no placeholder yet, so its first request is "/props", and the empty
  // object fails there.
  VideoEmbedder bare("/models", 2.0, true, 300, 4, false, s.f.fn());
  EXPECT_THROW(bare.embed_frames({"a"}), served::MissingField);  // no "media_marker"
}

// A query has no pictures, so no placeholder is asked for and the content is a plain string
// instead of the object with prompt_string and multimodal_data that frames use.
TEST(VideoEmbed, QueriesSendThePromptAloneWithASixtySecondLimit) {
  Scripted s;
  VideoEmbedder e("/models", 2.0, true, 300, 1, true, s.f.fn());
  EXPECT_EQ(e.embed_query("a sad girl"), (std::vector<float>{0.6f, 0.8f}));
  auto calls = s.f.server->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*calls[0].body, (json{{"content", prompt("a sad girl", QUERY_INSTRUCTION)}}));
  EXPECT_EQ(calls[0].timeout, 60);
  // The arguments run opposite to the text: the first fills the user turn, the second the system
  // turn before it.
  EXPECT_EQ(prompt("C", "I"), "<|im_start|>system\nI<|im_end|>\n<|im_start|>user\nC<|im_end|>\n<|im_start|>assistant\n");
}

TEST(VideoEmbed, ScanAndSearchForms) {
  ScriptedFactory f;
  VideoEmbedder scan("/models", 2.0, true, 300, 3, false, f.fn());
  VideoEmbedder search("/models", 2.0, true, 300, 1, true, f.fn());
  // Each constructor asks the factory for its server straight away, without sending a request, so
  // made follows the order of construction.
  ASSERT_EQ(f.made.size(), 2u);
  // The context is 4096 tokens for each slot, 3 * 4096 = 12288, and both batch sizes equal one
  // slot's share.
  EXPECT_EQ(f.made[0].args, (std::vector<std::string>{"--embedding", "--pooling", "last", "-c", "12288", "--parallel",
                                                       "3", "-ub", "4096", "-b", "4096"}));
  EXPECT_EQ(f.made[0].model, MODEL);
  EXPECT_EQ(f.made[0].download_mb, 2530);
  EXPECT_EQ(f.made[0].name, "video embeddings");
  EXPECT_EQ(f.made[1].args, (std::vector<std::string>{"--embedding", "--pooling", "last", "-c", "512", "--parallel",
                                                       "1", "-ub", "256", "-b", "256"}));
  // The search form takes text only, so its model goes without the picture projector and the
  // download falls from 2530 to 1750.
  EXPECT_FALSE(f.made[1].model.has_mmproj());
  EXPECT_EQ(f.made[1].model.mmproj_mb, 0);
  EXPECT_EQ(f.made[1].download_mb, 1750);
  EXPECT_EQ(f.made[1].name, "search video embeddings");
  EXPECT_EQ(scan.slots(), 3);
}

}  // namespace
}  // namespace reelkit::models::video_embed
