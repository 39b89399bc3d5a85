/*
 * Checks that PreferenceStore reads a JSON file into Preferences and writes it back, using real
 * files in a Scratch folder. Loading is forgiving: unusable content gives defaults, while a failed
 * save throws to the caller. Most tests save and then load again, comparing whole Preferences
 * values. The last two follow a preferences file that is itself a symbolic link, where the kind of
 * target decides whether the link is kept or set aside.
 */
#include "reelkit/settings/preferences.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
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
    // No value means no file is created at all, which is a different case from the empty string,
    // where a file exists with nothing in it.
    if (content) write_text(tmp / "preferences.json", *content);
    Preferences p = PreferenceStore(tmp / "preferences.json").load();
    EXPECT_EQ(p, Preferences{}) << name;
  }
  // The loop compares only with a default-constructed value and would pass whatever the defaults
  // were, so some of them are spelled out here.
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
  // Saving writes only the known members, so an unknown one such as colour is lost from the file
  // on the first save after a load.
  store.save(p);
  std::string text = read_text(file);
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_EQ(store.load(), p);
}

// A member of the wrong type costs only itself: find_characters sits after four bad members and is
// still taken. This differs from invalid JSON, where the whole file is given up.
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
  // Neither new nor data exists yet, so the save has to create both folders.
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
  // The temporary file takes the name with .tmp in place of .json, and must be gone once the save
  // has succeeded.
  EXPECT_FALSE(fs::exists(tmp / "new" / "data" / "preferences.tmp"));
  EXPECT_EQ(store.load(), p);

  p.storage_dir.reset();
  store.save(p);
  // An unset folder is written as null rather than left out, and null reads back as unset.
  EXPECT_NE(read_text(file).find("\"storage_dir\": null\n}"), std::string::npos);
  EXPECT_EQ(store.load(), p);
}

TEST(PreferencesSave, ErrorsReachTheCallerAndKeepTheOldFile) {
  Scratch tmp;
  // A regular file stands where the parent folder should be, so the folder cannot be created and
  // the save must throw.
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
  // The file held dialogue_first before this save, so reading defaults shows that the new version
  // really landed.
  EXPECT_EQ(store.load(), Preferences{});
  EXPECT_TRUE(fs::is_directory(tmp / "preferences.tmp.refused" / "inside"));
}

TEST(PreferencesSave, ConcurrentSavesLeaveOneWholeVersion) {
  Scratch tmp;
  PreferenceStore store(tmp / "preferences.json");
  Preferences a;
  // The two versions differ greatly in length, so a short one written over a long one would leave
  // a tail behind. Such a mixed file would not parse and would load as defaults, which equal
  // neither a nor b.
  a.whisper_model = std::string(4000, 'a');
  Preferences b;
  b.whisper_model = "b";
  b.scan_order = "dialogue_first";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Odd threads save a and even ones b, 40 times each, through one shared store. The thread
      // number is captured by value because the loop goes on changing its own t.
      for (int i = 0; i < 10; ++i) store.save(t % 2 ? a : b);
    });
  for (auto& t : threads) t.join();
  Preferences last = store.load();
  EXPECT_TRUE(last == a || last == b);
}

// A dotfile manager keeps the preferences as a link into the user's repository: they are read
// through it, and a save replaces the file it leads to, beside that file, while the link stays.
TEST(PreferencesLink, ALinkToARegularFileIsReadAndItsTargetWritten) {
  for (bool chained : {false, true}) {
    SCOPED_TRACE(chained ? "a link to a link" : "a link");
    Scratch tmp;
    const fs::path repo = tmp / "dotfiles" / "tavelin";
    write_text(repo / "preferences.json", R"({"scan_order": "dialogue_first", "storage_dir": "/media/big/Reelkit"})");
    ::chmod((repo / "preferences.json").c_str(), 0640);
    fs::create_directories(tmp / "data");
    fs::path target = repo / "preferences.json";
    // With a chain, the preferences link leads to current.json, which in turn leads to the file in
    // the repository.
    if (chained) {
      fs::create_symlink(target, tmp / "dotfiles" / "current.json");
      target = tmp / "dotfiles" / "current.json";
    }
    const fs::path file = tmp / "data" / "preferences.json";
    fs::create_symlink(target, file);
    PreferenceStore store(file);
    Preferences p = store.load();
    EXPECT_EQ(p.scan_order, "dialogue_first");
    EXPECT_EQ(p.storage_dir, std::optional<std::string>("/media/big/Reelkit"));
    p.whisper_model = "small";
    store.save(p);
    EXPECT_TRUE(fs::is_symlink(file));
    // read_symlink follows a single step, so in the chained case this shows that the link still
    // names current.json and was not redirected to the final file.
    EXPECT_EQ(fs::read_symlink(file), target);
    EXPECT_EQ(store.load(), p);
    // Reading the repository path directly proves that the save went through every link instead of
    // replacing one of them with a file.
    EXPECT_NE(read_text(repo / "preferences.json").find("\"whisper_model\": \"small\""), std::string::npos);
    // The mode was set to 0640 beforehand; the file that takes the old one's place has to carry it
    // over.
    EXPECT_EQ(fs::status(repo / "preferences.json").permissions(), fs::perms(0640));
    // Nothing left beside the link or the file it leads to.
    for (const fs::path& folder : {tmp / "data", repo})
      for (const auto& e : fs::directory_iterator(folder))
        EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }
}

// A link to anything but a regular file is not the user's preferences: it is read as none, set
// aside with a sentence, and a save writes a file of its own at the name.
TEST(PreferencesLink, ALinkToAnythingElseIsSetAside) {
  // Each case builds its target inside the folder it is given, since that path is known only once
  // the loop has made its Scratch. Reading /dev/zero never ends, and an ordinary open of a FIFO
  // for reading waits for a writer, so a load that did not look at the target's type first could
  // hang.
  const std::vector<std::pair<std::string, std::function<fs::path(const fs::path&)>>> cases = {
      {"a link to nothing", [](const fs::path& d) { return d / "gone.json"; }},
      {"a link to /dev/zero", [](const fs::path&) { return fs::path("/dev/zero"); }},
      {"a link to a folder", [](const fs::path& d) {
         fs::create_directories(d / "folder");
         return d / "folder";
       }},
      {"a link to a FIFO", [](const fs::path& d) {
         EXPECT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
         return d / "pipe";
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    Scratch tmp;
    fs::create_directories(tmp / "data");
    fs::create_directories(tmp / "elsewhere");
    const fs::path file = tmp / "data" / "preferences.json";
    fs::create_symlink(make(tmp / "elsewhere"), file);
    PreferenceStore store(file);
    EXPECT_EQ(store.load(), Preferences{});
    // This is checked before any save, so it is the load that moves the link. is_symlink looks at
    // the link itself, and so holds even when the target does not exist.
    EXPECT_TRUE(fs::is_symlink(tmp / "data" / "preferences.json.refused"));
    Preferences p;
    p.fast_indexing = true;
    store.save(p);
    // The name now belongs to a file of its own, and the changed fast_indexing tells the loaded
    // result apart from defaults.
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(store.load(), p);
  }
}

}  // namespace
}  // namespace reelkit
