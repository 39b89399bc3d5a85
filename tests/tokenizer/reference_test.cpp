// Our engine against the reference tokenizers package run by Node: for every tokenizer file and
// every committed text, the ids with and without special tokens and the decoded text agree.
#include "reelkit/tokenizer/tokenizer.h"
#include "reelkit/util/process.h"
#include "tests/tokenizer/oracle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using reelkit::tokenizer::Tokenizer;

namespace {

// Globals in one source file are initialised in the order they are declared, so kSource has to
// stay above kFixtures, which is built from it.
const fs::path kSource = RK_SOURCE_DIR;
const fs::path kModules = reelkit::tokenizer::oracle::modules_dir();
const fs::path kFixtures = kSource / "tests" / "fixtures" / "tokenizers";

struct Case {
  const char* name;
  fs::path file;
};

std::vector<Case> cases() {
  return {
      {"gemma3", kModules / "@lenml" / "tokenizer-gemma3" / "models" / "tokenizer.json"},
      {"llama2", kModules / "@lenml" / "tokenizer-llama2" / "models" / "tokenizer.json"},
      {"qwen3", kModules / "@lenml" / "tokenizer-qwen3" / "models" / "tokenizer.json"},
      {"clip_bpe", kFixtures / "clip_bpe.json"},
      {"bart_bpe", kFixtures / "bart_bpe.json"},
      {"unigram_spm", kFixtures / "unigram_spm.json"},
  };
}

// GoogleTest finds this by argument type when it prints a parameter, so a report shows the case's
// name instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The comma goes in front of each id but the first: {1, 2} gives "[1,2]" and an empty list gives
// "[]".
std::string show(const std::vector<int64_t>& ids) {
  std::string s = "[";
  for (size_t k = 0; k < ids.size(); ++k) s += (k ? "," : "") + std::to_string(ids[k]);
  return s + "]";
}

class ReferenceTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReferenceTest, IdsAndDecodingMatchTheReference) {
  const Case& c = GetParam();
  std::optional<std::string> node = reelkit::util::which("node");
  // The dereference of node further down relies on this check having left the test when node was
  // not found.
  RK_NEED_ORACLE(node, "node is not installed");
  RK_NEED_ORACLE(fs::exists(kModules / "@huggingface" / "tokenizers"),
                 "the reference packages are not installed in " << kModules);
  RK_NEED_ORACLE(fs::exists(c.file), "the tokenizer file " << c.file << " is not installed");

  const fs::path texts_file = kFixtures / "texts.json";
  // One run of the script covers the whole text file, so Node starts once per tokenizer file and
  // not once per text.
  auto result = reelkit::util::run_process(
      {*node, (kSource / "tests" / "tokenizer" / "reference_encode.js").string(), kModules.string(), c.file.string(),
       texts_file.string()},
      {.timeout_s = 300.0});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto reference = nlohmann::json::parse(result.out);
  std::ifstream in(texts_file);
  auto texts = nlohmann::json::parse(in).get<std::vector<std::string>>();
  // Results are paired with texts by index, so the counts have to agree before the loop. The floor
  // of 200 keeps a cut-down text file from passing with little tested.
  ASSERT_EQ(reference.size(), texts.size());
  ASSERT_GE(texts.size(), 200u);

  Tokenizer tok = Tokenizer::from_file(c.file);
  int failures = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    auto want = reference[i]["ids"].get<std::vector<int64_t>>();
    auto want_plain = reference[i]["ids_plain"].get<std::vector<int64_t>>();
    auto want_text = reference[i]["decoded"].get<std::string>();
    auto got = tok.encode(text).ids;
    auto got_plain = tok.encode(text, false).ids;
    auto got_text = tok.decode(got, true);
    bool ok = got == want && got_plain == want_plain && got_text == want_text;
    // The short circuit makes failures count each differing text while details are printed for the
    // first eight. With ten differences, eight are shown and the final check reports 10.
    if (!ok && ++failures <= 8) {
      ADD_FAILURE() << c.name << " text #" << i << " " << nlohmann::json(text).dump() << "\n  ours: " << show(got)
                    << " plain " << show(got_plain) << " -> " << nlohmann::json(got_text).dump()
                    << "\n  reference: " << show(want) << " plain " << show(want_plain) << " -> "
                    << nlohmann::json(want_text).dump();
    }
  }
  EXPECT_EQ(failures, 0) << c.name << ": texts that differ from the reference";
}

// The rule above, tried on this very program: with the oracle missing, the reference test
// skips on a developer's machine and fails in CI.
TEST(OracleRule, MissingOracleFailsInCiAndSkipsElsewhere) {
  // The child runs this same binary. Its filter selects one reference case and leaves this test
  // out, so the child does not start children of its own.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (bool ci : {true, false}) {
    reelkit::util::ProcessOptions o;
    o.timeout_s = 60;
    o.env_set = {{"RK_TEST_NODE_MODULES", "/nonexistent/node_modules"}};
    // CI is set or removed explicitly, because the child would otherwise take it from whatever
    // environment runs this test.
    if (ci) o.env_set["CI"] = "true";
    else o.env_unset = {"CI"};
    auto r = reelkit::util::run_process({self, "--gtest_filter=Files/ReferenceTest.*/clip_bpe"}, o);
    if (ci) {
      EXPECT_NE(r.exit_code, 0) << r.out;
      EXPECT_NE(r.out.find("the oracle is required in CI"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      // Exit code 0 would also fit a filter that matched no test, so the output must show that a
      // test was really skipped.
      EXPECT_NE(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ReferenceTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
