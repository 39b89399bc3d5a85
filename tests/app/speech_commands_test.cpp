// The speech lines of the agent's commands: self-test proves the whisper.cpp program this build
// carries; info and self-test name an explicitly chosen engine that is not in this build.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "reelkit/util/process.h"
#include "tests/support/support.h"

namespace reelkit {
namespace {

using json = nlohmann::ordered_json;
const std::string AGENT = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";

std::map<std::string, std::string> env_for(const std::filesystem::path& data) {
  return {{"RK_DATA_DIR", data.string()}, {"RK_WATCHDOG", "0"}, {"RK_LOW_PRIORITY", "0"}};
}

TEST(SpeechCommands, SelfTestRunsTheWhisperCppProgram) {
  testing::Scratch s("rk-selftest");
  auto r = util::run_process({AGENT, "self-test"}, {.timeout_s = 120, .env_set = env_for(s.root())});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json report = json::parse(r.out);
  ASSERT_TRUE(report.contains("whisper.cpp")) << r.out;
  EXPECT_EQ(report["whisper.cpp"].get<std::string>().rfind("whisper.cpp version: ", 0), 0u) << r.out;
  EXPECT_EQ(report.size(), 16u);  // the libraries and programs, and where the data files were found
  EXPECT_TRUE(report.contains("data_files")) << r.out;
  EXPECT_FALSE(report.contains("whisper"));  // no wrapper reported absent in its place
}

TEST(SpeechCommands, ABrokenWhisperCppBuildFailsTheSelfTest) {
  testing::Scratch s("rk-selftest");
  // A build in the models folder wins over the one shipped beside the agent.
  auto program = s.root() / "models" / "whisper.cpp" / "v99" / "whisper-cli";
  std::filesystem::create_directories(program.parent_path());
  testing::write_text(program, "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto r = util::run_process({AGENT, "self-test"}, {.timeout_s = 120, .env_set = env_for(s.root())});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("whisper.cpp"), std::string::npos) << r.err;
}

TEST(SpeechCommands, ExplicitEngineNotInThisBuildIsReportedAndKept) {
  testing::Scratch s("rk-info");
  auto env = env_for(s.root());
  env["RK_WHISPER_ENGINE"] = "faster-whisper";
  env["RK_WHISPER_THREADS"] = "12";
  auto info = util::run_process({AGENT, "info"}, {.timeout_s = 60, .env_set = env});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  json t = json::parse(info.out)["transcription"];
  EXPECT_EQ(t["engine"], "faster-whisper");
  EXPECT_EQ(t["threads"], 12);
  EXPECT_EQ(t["unavailable"], "CTranslate2 is not in this build");
  auto self = util::run_process({AGENT, "self-test"}, {.timeout_s = 120, .env_set = env});
  EXPECT_EQ(self.exit_code, 0) << self.err;
  EXPECT_NE(self.err.find("CTranslate2 is not in this build"), std::string::npos) << self.err;
}

}  // namespace
}  // namespace reelkit
