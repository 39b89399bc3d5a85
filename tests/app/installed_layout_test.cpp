// The agent program outside its build tree, laid out as an installation keeps it: its data files
// are read from beside it and nowhere else, a missing one stops a command at once with one
// sentence naming it, and self-test lists where each was found.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "reelkit/util/data_files.h"
#include "reelkit/util/process.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using reelkit::testing::Scratch;
using reelkit::testing::read_text;

const fs::path BUILD = RK_BINARY_DIR;
const fs::path SOURCE = RK_SOURCE_DIR;

// A copy of the agent with its picture module and the deps the build made, in a folder of its own.
fs::path installed_copy(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(BUILD / "bin" / "reelkit-agent", folder / "reelkit-agent");
  fs::copy_file(BUILD / "bin" / "librk_vips.so", folder / "librk_vips.so");
  fs::create_directory_symlink(BUILD / "deps", folder / "deps");
  return folder / "reelkit-agent";
}

// Where the build keeps a data file: the source tree, or the build's bin/ for one it writes.
fs::path kept(const reelkit::util::DataFile& f) {
  return f.generated ? BUILD / "bin" / f.name : SOURCE / f.source_path;
}

reelkit::util::ProcessResult run(const fs::path& agent, const std::vector<std::string>& args, const Scratch& s) {
  std::vector<std::string> argv = {agent.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return reelkit::util::run_process(
      argv, {.timeout_s = 120,
             .env_set = {{"RK_DATA_DIR", (s / "data").string()}, {"HOME", s.root().string()}, {"RK_WATCHDOG", "0"}}});
}

TEST(InstalledLayout, AMissingDataFileStopsTheCommandWithOneSentence) {
  Scratch s("rk-installed");
  fs::path agent = installed_copy(s / "opt" / "agent");
  fs::create_directories(s / "clips");
  const std::string folder = (s / "opt" / "agent").string();
  struct Case {
    std::vector<std::string> present;
    std::string sentence;
  };
  const Case cases[] = {
      {{}, "The agent's data files intent_examples.json, franchises.json, resolve_import.lua, licence.txt, privacy.txt "
           "and third-party-licences.txt are missing (looked in " +
               folder + "); reinstall Tavelin to put them back."},
      {{"intent_examples.json", "resolve_import.lua", "licence.txt", "privacy.txt", "third-party-licences.txt"},
       "The agent's data file franchises.json is missing (looked in " + folder + "); reinstall Tavelin to put it back."},
  };
  for (const auto& c : cases) {
    for (const auto& f : reelkit::util::data_files()) fs::remove(s / "opt" / "agent" / f.name);
    for (const auto& name : c.present)
      for (const auto& f : reelkit::util::data_files())
        if (name == f.name) fs::copy_file(kept(f), s / "opt" / "agent" / f.name);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"index", (s / "clips").string()}, {"search", "harbor"}, {"self-test"}}) {
      auto r = run(agent, args, s);
      EXPECT_EQ(r.exit_code, 1) << args[0] << ": " << r.err;
      EXPECT_EQ(r.err, "error: " + c.sentence + "\n") << args[0];
      EXPECT_EQ(r.out, "") << args[0];
    }
  }
}

TEST(InstalledLayout, DataFilesBesideTheProgramAreTheOnesRead) {
  Scratch s("rk-installed");
  fs::path agent = installed_copy(s / "opt" / "agent");
  for (const auto& f : reelkit::util::data_files()) fs::copy_file(kept(f), s / "opt" / "agent" / f.name);
  auto version = run(agent, {"--version"}, s);
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, "reelkit-agent 0.5.0\n");
  auto r = run(agent, {"self-test"}, s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = nlohmann::json::parse(r.out);
  nlohmann::json expected = nlohmann::json::object();
  for (const auto& f : reelkit::util::data_files()) expected[f.name] = (s / "opt" / "agent" / f.name).string();
  EXPECT_EQ(out["data_files"], expected);
}

}  // namespace
