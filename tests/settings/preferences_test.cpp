#include "reelkit/settings/preferences.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/settings/scratch.h"

namespace reelkit {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::Scratch;
using testing::write_text;

TEST(PreferencesLoad, UnusableFilesGiveTheDefaults) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"array", R"(["dialogue_first"])"},
      {"number", "3"},
      {"string", R"("x")"},
      {"null", "null"},
      {"invalid json", R"({"scan_order": )"},
      {"byte-order mark", "\xEF\xBB\xBF{\"scan_order\": \"dialogue_first\"}"},
      {"not utf-8", "{\"whisper_model\": \"sm\xe9ll\"}"},
  };
  for (const auto& [name, content] : cases) {
    Scratch tmp;
    if (content) write_text(tmp / "preferences.json", *content);
    Preferences p = PreferenceStore(tmp / "preferences.json").load();
    EXPECT_EQ(p, Preferences{}) << name;
  }
  Preferences d;
  EXPECT_EQ(d.whisper_model, "auto");
  EXPECT_FALSE(d.fast_indexing);
  EXPECT_EQ(d.scan_order, "everything");
  EXPECT_FALSE(d.storage_dir.has_value());
}

TEST(PreferencesLoad, KnownMembersAreTakenOthersDropped) {
  Scratch tmp;
  fs::path file = tmp / "preferences.json";
  write_text(file, R"({"colour": "red", "scan_order": "dialogue_first", "fast_indexing": true,
                       "processor": "gpu:1", "storage_dir": "/store"})");
  PreferenceStore store(file);
  Preferences p = store.load();
  EXPECT_EQ(p.scan_order, "dialogue_first");
  EXPECT_TRUE(p.fast_indexing);
  EXPECT_EQ(p.processor, "gpu:1");
  EXPECT_EQ(p.storage_dir, "/store");
  EXPECT_EQ(p.whisper_model, "auto");
  store.save(p);
  std::string text = read_text(file);
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_EQ(store.load(), p);
}

TEST(PreferencesLoad, MembersOfTheWrongTypeKeepTheirDefaults) {
  Scratch tmp;
  write_text(tmp / "preferences.json",
             R"({"whisper_model": 5, "fast_indexing": "yes", "describe_shots": null,
                 "storage_dir": 7, "find_characters": "on"})");
  Preferences p = PreferenceStore(tmp / "preferences.json").load();
  Preferences expected;
  expected.find_characters = "on";
  EXPECT_EQ(p, expected);
}

TEST(PreferencesSave, WritesTheFixedLayoutInPlainAscii) {
  Scratch tmp;
  fs::path file = tmp / "new" / "data" / "preferences.json";
  PreferenceStore store(file);
  Preferences p;
  p.fast_indexing = true;
  p.storage_dir = "D:\\Vid\xc3\xa9os\\Reelkit";
  store.save(p);
  EXPECT_EQ(read_text(file),
            "{\n"
            "  \"whisper_model\": \"auto\",\n"
            "  \"fast_indexing\": true,\n"
            "  \"describe_shots\": \"auto\",\n"
            "  \"find_characters\": \"auto\",\n"
            "  \"processor\": \"auto\",\n"
            "  \"search_models\": \"auto\",\n"
            "  \"scan_order\": \"everything\",\n"
            "  \"storage_dir\": \"D:\\\\Vid\\u00e9os\\\\Reelkit\"\n"
            "}");
  EXPECT_FALSE(fs::exists(tmp / "new" / "data" / "preferences.tmp"));
  EXPECT_EQ(store.load(), p);

  p.storage_dir.reset();
  store.save(p);
  EXPECT_NE(read_text(file).find("\"storage_dir\": null\n}"), std::string::npos);
  EXPECT_EQ(store.load(), p);
}

TEST(PreferencesSave, ErrorsReachTheCallerAndKeepTheOldFile) {
  Scratch tmp;
  write_text(tmp / "blocker", "a file where the folder should be");
  PreferenceStore blocked(tmp / "blocker" / "preferences.json");
  EXPECT_THROW(blocked.save(Preferences{}), fs::filesystem_error);

  fs::path file = tmp / "preferences.json";
  PreferenceStore store(file);
  Preferences p;
  p.scan_order = "dialogue_first";
  store.save(p);
  EXPECT_EQ(store.load(), p);
  // A folder at the temporary name is set aside, never written into, and the save goes on.
  fs::create_directories(tmp / "preferences.tmp" / "inside");
  EXPECT_NO_THROW(store.save(Preferences{}));
  EXPECT_EQ(store.load(), Preferences{});
  EXPECT_TRUE(fs::is_directory(tmp / "preferences.tmp.refused" / "inside"));
}

TEST(PreferencesSave, ConcurrentSavesLeaveOneWholeVersion) {
  Scratch tmp;
  PreferenceStore store(tmp / "preferences.json");
  Preferences a;
  a.whisper_model = std::string(4000, 'a');
  Preferences b;
  b.whisper_model = "b";
  b.scan_order = "dialogue_first";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) store.save(t % 2 ? a : b);
    });
  for (auto& t : threads) t.join();
  Preferences last = store.load();
  EXPECT_TRUE(last == a || last == b);
}

}  // namespace
}  // namespace reelkit
