// Where the agent reads its data files: beside its program when installed, the source tree's
// copy only for a program running inside its own build tree.
#include <gtest/gtest.h>

#include "reelkit/util/data_files.h"
#include "tests/support/support.h"

namespace reelkit::util {
namespace {

namespace fs = std::filesystem;
using testing::Scratch;
using testing::write_text;

TEST(DataFiles, ReadBesideTheProgramAndFromTheSourceTreeOnlyInsideTheBuildTree) {
  Scratch s;
  const fs::path build = s / "src" / "build", source = s / "src";
  fs::create_directories(build / "bin");
  fs::create_directories(s / "opt" / "agent");
  fs::create_directories(s / "src" / "build2" / "bin");
  fs::create_directories(s / "with" / "agent");
  const DataFile file{"franchises.json", "reelkit/people/franchises.json"};
  write_text(s / "with" / "agent" / "franchises.json", "{}");
  write_text(build / "tests" / "franchises.json", "{}");
  struct Case {
    const char* name;
    std::optional<fs::path> program_dir;
    fs::path expected;
  };
  const Case cases[] = {
      {"installed, file beside", s / "with" / "agent", s / "with" / "agent" / "franchises.json"},
      {"installed, none beside: never the source tree", s / "opt" / "agent", s / "opt" / "agent" / "franchises.json"},
      {"build tree, none beside", build / "bin", source / "reelkit/people/franchises.json"},
      {"build tree, file beside wins", build / "tests", build / "tests" / "franchises.json"},
      {"build tree itself", build, source / "reelkit/people/franchises.json"},
      {"a sibling whose name starts like the build tree", s / "src" / "build2" / "bin",
       s / "src" / "build2" / "bin" / "franchises.json"},
      {"a path that climbs out of the build tree", build / ".." / "elsewhere",
       build / ".." / "elsewhere" / "franchises.json"},
      {"program folder unknown", std::nullopt, fs::path("franchises.json")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(data_file_path(file, c.program_dir, build, source), c.expected) << c.name;
}

// A file the build writes is found in the build tree's bin/ from any program of the build tree
// (a test program too), and beside the program once installed.
TEST(DataFiles, AFileTheBuildWritesIsReadFromTheBuildTreesPrograms) {
  const fs::path build = "/src/build", source = "/src";
  const DataFile file{"third-party-licences.txt", "", true};
  const std::pair<fs::path, fs::path> cases[] = {
      {build / "tests", build / "bin" / "third-party-licences.txt"},
      {build / "bin", build / "bin" / "third-party-licences.txt"},
      {"/opt/tavelin/agent", "/opt/tavelin/agent/third-party-licences.txt"},
  };
  for (const auto& [program_dir, expected] : cases)
    EXPECT_EQ(data_file_path(file, program_dir, build, source), expected) << program_dir;
}

TEST(DataFiles, EveryListedFileIsInTheSourceTreeOrWrittenByTheBuild) {
  ASSERT_EQ(data_files().size(), 6u);
  for (const auto& f : data_files()) {
    // A generated file lies beside the programs in the build tree, as it does installed.
    fs::path kept = f.generated ? fs::path(RK_BINARY_DIR) / "bin" / f.name : fs::path(RK_SOURCE_DIR) / f.source_path;
    EXPECT_TRUE(fs::is_regular_file(kept)) << f.name;
    // The test program runs inside the build tree, so each resolves to a file that exists.
    EXPECT_TRUE(fs::is_regular_file(data_file_path(f.name))) << f.name;
  }
  EXPECT_EQ(missing_data_files(), std::nullopt);
}

}  // namespace
}  // namespace reelkit::util
