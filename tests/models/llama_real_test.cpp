// The served models against the real llama-server that setup builds from source, on a tiny
// random GGUF model written by scripts/make_tiny_gguf.py and seeded at the pinned hub-cache
// paths: our server manager starts the program, and our providers' requests get real answers.
// Skipped when setup has not built the program (deps/llama.cpp/llama-server).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "reelkit/models/hub.h"
#include "reelkit/models/llama_server.h"
#include "reelkit/models/qwen_text.h"
#include "reelkit/models/translate.h"
#include "reelkit/models/video_embed.h"
#include "reelkit/util/process.h"
#include "tests/support/support.h"

namespace reelkit::models {
namespace {

namespace fs = std::filesystem;
using reelkit::testing::EnvGuard;
using reelkit::testing::Scratch;

fs::path deps() { return fs::path(RK_BINARY_DIR) / "deps"; }
fs::path program() { return deps() / "llama.cpp" / "llama-server"; }
fs::path gguf_py() { return deps() / "src" / "node-llama-cpp" / "llama.cpp" / "gguf-py"; }

double length(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

class RealLlamaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(program()) || !fs::exists(gguf_py())) return;
    tiny_ = new fs::path(fs::temp_directory_path() / ("rk-tiny-" + std::to_string(::getpid()) + ".gguf"));
    auto r = util::run_process({"/usr/bin/python3", (fs::path(RK_SOURCE_DIR) / "scripts" / "make_tiny_gguf.py").string(),
                                tiny_->string(), gguf_py().string()},
                               {.timeout_s = 120});
    if (r.exit_code != 0) {
      ADD_FAILURE() << "make_tiny_gguf.py failed: " << r.err;
      fs::remove(*tiny_);
    }
  }
  static void TearDownTestSuite() {
    if (tiny_) fs::remove(*tiny_);
    delete tiny_;
    tiny_ = nullptr;
  }
  void SetUp() override {
    if (!tiny_ || !fs::exists(*tiny_)) GTEST_SKIP() << "setup has not built llama-server here";
  }
  void TearDown() override { LlamaServer::stop_all(); }

  // The tiny model in the hub cache where `m` is pinned.
  void seed(const GgufModel& m) {
    fs::path p = HubClient::cache_path(models(), m.repo, m.file, m.revision);
    fs::create_directories(p.parent_path());
    fs::copy_file(*tiny_, p, fs::copy_options::overwrite_existing);
  }
  fs::path models() const { return scratch_.root() / "models"; }

  // Our server manager with one more argument: a single thread, since llama.cpp's spinning
  // worker threads crawl on a machine busy with other tests.
  static ServerFactory one_thread() {
    return [](const LlamaServerOptions& o) -> std::shared_ptr<ModelServer> {
      LlamaServerOptions with = o;
      with.args.push_back("-t");
      with.args.push_back("1");
      return LlamaServer::make(with);
    };
  }

  static fs::path* tiny_;
  Scratch scratch_{"rk-llama-real"};
  EnvGuard env_{"RK_LLAMA_SERVER", program().string()};
};
fs::path* RealLlamaTest::tiny_ = nullptr;

TEST_F(RealLlamaTest, TheEmbedderGetsUnitRowsInOrderFromTheRealServer) {
  seed(qwen_text::EMBED_MODEL);
  qwen_text::QwenTextEmbedder e(models(), 0.0, /*gpu=*/false, 300, /*small=*/true, one_thread());
  Matrix m = e.embed_passages({"the cat", "", "a red sword", "the cat"});
  ASSERT_EQ(m.rows, 4u);
  EXPECT_EQ(m.cols, 32u);  // the tiny model's width
  std::vector<float> first(m.row(0), m.row(0) + m.cols), last(m.row(3), m.row(3) + m.cols);
  std::vector<float> third(m.row(2), m.row(2) + m.cols);
  EXPECT_NEAR(length(first), 1.0, 1e-5);
  for (size_t k = 0; k < m.cols; ++k) EXPECT_NEAR(first[k], last[k], 1e-4);  // same text, same row
  EXPECT_NE(first, third);
  std::vector<float> q = e.embed_query("the cat");
  EXPECT_EQ(q.size(), 32u);
  EXPECT_NE(q, first);  // the instruction in front changes the vector
  EXPECT_TRUE(e.server->running());
  e.server->stop();
  EXPECT_FALSE(e.server->running());
}

TEST_F(RealLlamaTest, TheVideoEmbeddersSearchFormEmbedsAPromptString) {
  seed(video_embed::MODEL);
  video_embed::VideoEmbedder e(models(), 0.0, false, 300, 1, /*text_only=*/true, one_thread());
  std::vector<float> v = e.embed_query("a girl in the rain");
  EXPECT_EQ(v.size(), 32u);
  EXPECT_NEAR(length(v), 1.0, 1e-5);
}

TEST_F(RealLlamaTest, TheTranslatorGetsARepliedLineForEveryLine) {
  seed(translate::MODEL);
  translate::Translator t(models(), 0.0, false, 300, one_thread());
  auto out = t.translate({"hello", "the cat", "rain"}, "en");
  ASSERT_EQ(out.size(), 3u);
  // A random model's words: only the shape of the result can be checked.
  for (const auto& tr : out) EXPECT_EQ(tr.line.find('\n'), std::string::npos);
  t.stop();
}

}  // namespace
}  // namespace reelkit::models
