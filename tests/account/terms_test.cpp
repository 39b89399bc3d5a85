/*
 * Checks how acceptance of the terms is read from and written to a small JSON file. Each test
 * works in its own scratch folder: terms_state is given a missing, odd or valid file and its
 * answer compared, and accept_terms is called with the current version or with near misses, after
 * which the file on disk is looked at again. A refusal must leave the disk as it was.
 */
#include "reelkit/account/terms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "reelkit/util/pyjson.h"
#include "tests/support/support.h"

namespace reelkit::account {
namespace {

using reelkit::testing::Scratch;
using reelkit::testing::read_text;
using reelkit::testing::write_text;

// Whole seconds, with the fraction dropped. Readings taken before and after a call bracket the
// time the call stored.
long long now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Terms, MissingFileIsNotAccepted) {
  Scratch dir;
  EXPECT_EQ(util::py_dumps(terms_state(dir / "terms.json")),
            R"({"version": "2026-10-25", "accepted": false, "accepted_version": null, "accepted_at": null})");
}

// What the file holds is handed back even when it is no valid version, such as a number or an
// object, but accepted needs the exact current string. A file that can't be read as a JSON object
// gives null for both stored values.
TEST(Terms, StoredContentsReadAsGiven) {
  struct Case {
    const char* name;
    std::string content;
    bool accepted;
    const char* accepted_version;  // as JSON
    const char* accepted_at;       // as JSON
  } cases[] = {
      {"older version", R"({"version": "2025-01-01", "at": 1700000000})", false, R"("2025-01-01")", "1700000000"},
      {"current version", R"({"version": "2026-10-25", "at": 1800000000})", true, R"("2026-10-25")", "1800000000"},
      {"blank around version", R"({"version": " 2026-10-25", "at": 1})", false, R"(" 2026-10-25")", "1"},
      {"number as version", R"({"version": 20261025})", false, "20261025", "null"},
      {"object as version", R"({"version": {"a": 1}})", false, R"({"a": 1})", "null"},
      {"not JSON", "version=2026-10-25", false, "null", "null"},
      {"not UTF-8", "{\"version\": \"2026-10-25\xff\"}", false, "null", "null"},
      {"array", R"(["2026-10-25"])", false, "null", "null"},
      {"empty file", "", false, "null", "null"},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so no row can read the file of the one before.
    Scratch dir;
    write_text(dir / "terms.json", c.content);
    auto state = terms_state(dir / "terms.json");
    EXPECT_EQ(state["version"], TERMS_VERSION) << c.name;
    EXPECT_EQ(state["accepted"].get<bool>(), c.accepted) << c.name;
    // Comparing the dumped JSON keeps types apart: the string 2025-01-01 comes out with quotes,
    // the number 20261025 without, and a missing value as null.
    EXPECT_EQ(util::py_dumps(state["accepted_version"]), c.accepted_version) << c.name;
    EXPECT_EQ(util::py_dumps(state["accepted_at"]), c.accepted_at) << c.name;
  }
}

TEST(Terms, AcceptingCreatesTheFolderAndWritesOneLine) {
  Scratch dir;
  // Neither data nor nested exists yet; accepting has to make both.
  auto file = dir / "data" / "nested" / "terms.json";
  long long before = now_s();
  auto state = accept_terms(file, "2026-10-25");
  long long after = now_s();
  EXPECT_TRUE(state["accepted"].get<bool>());
  EXPECT_EQ(state["accepted_version"], "2026-10-25");
  ASSERT_TRUE(state["accepted_at"].is_number_integer());
  long long at = state["accepted_at"].get<long long>();
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  // The whole file is compared, so an added line break or a change in spacing fails too.
  EXPECT_EQ(read_text(file), R"({"version": "2026-10-25", "at": )" + std::to_string(at) + "}");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"terms.json"}) << "a temporary file was left";
}

TEST(Terms, OtherVersionsAreRefusedAndNothingChanges) {
  // Blanks and line breaks around the right date are not trimmed away: each of these differs from
  // the current version by at least one character.
  for (const char* version : {"2026-10-24", " 2026-10-25", "2026-10-25 ", "", "2026-10-25\n"}) {
    Scratch dir;
    auto file = dir / "terms.json";
    EXPECT_THROW(accept_terms(file, version), NotCurrentTerms) << version;
    EXPECT_FALSE(std::filesystem::exists(file)) << version;
    // The second half repeats the refusal over an earlier acceptance, which must survive
    // unchanged.
    write_text(file, R"({"version": "2025-01-01", "at": 5})");
    // Caught by hand because the message and kind are checked too; ADD_FAILURE covers the path on
    // which nothing is thrown.
    try {
      accept_terms(file, version);
      ADD_FAILURE() << "accepted " << version;
    } catch (const NotCurrentTerms& e) {
      EXPECT_STREQ(e.what(), "those aren't the current terms");
      EXPECT_EQ(e.kind(), ErrorKind::invalid);
    }
    EXPECT_EQ(read_text(file), R"({"version": "2025-01-01", "at": 5})");
  }
}

}  // namespace
}  // namespace reelkit::account
