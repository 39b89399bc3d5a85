/*
 * Checks how Settings are built from a set of variables, a BuildContext and the preferences.json
 * in the data folder. Most tests hand build_settings an in-memory Environment and a context from
 * dev_context, which collects warnings in a vector and points the default data folder into a
 * Scratch; a test then alters single context fields before building. The storage tests put
 * something at preferences.json first, because building reads it to find the storage folder. The
 * last test instead goes through the real process environment and the record cached by
 * get_settings, so it has to restore both when it ends.
 */
#include "reelkit/settings/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "reelkit/settings/preferences.h"
#include "reelkit/util/fs.h"
#include "tests/settings/scratch.h"

namespace reelkit {
namespace {

namespace fs = std::filesystem;
using testing::Scratch;
using testing::write_text;

struct Built {
  Settings settings;
  std::vector<std::string> warnings;
};

// A development build with a fixed default data folder unless a case says otherwise.
BuildContext dev_context(std::vector<std::string>* warnings, const fs::path& data) {
  BuildContext c;
  // With both flags off, RK_HOST and RK_AUTH_DISABLED take effect and programs installed beside
  // the agent are not looked up. Tests of those two behaviours switch one flag on afterwards.
  c.release = false;
  c.compiled = false;
  c.default_data_dir = data;
  // The callback keeps the bare pointer, so the vector must outlive the context and every build
  // made with it. The tests declare the vector before the context for that reason.
  c.warn = [warnings](const std::string& w) { warnings->push_back(w); };
  return c;
}

TEST(SettingsDefaults, NoVariablesGiveTheDocumentedRecord) {
  Scratch tmp;
  std::vector<std::string> warnings;
  // The environment is empty, so HOME is absent too; the data folder can come only from the
  // context.
  Settings s = build_settings({}, dev_context(&warnings, tmp / "Reelkit"));
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 47321);
  EXPECT_EQ(s.data_dir, tmp / "Reelkit");
  // With no storage folder chosen, storage_root() falls back to data_dir, so all the paths below
  // share one parent. The storage tests further down show which of them stay behind once the two
  // differ.
  EXPECT_FALSE(s.storage_dir.has_value());
  EXPECT_EQ(s.storage_root(), tmp / "Reelkit");
  EXPECT_EQ(s.db_path(), tmp / "Reelkit" / "index.db");
  EXPECT_EQ(s.thumbs_dir(), tmp / "Reelkit" / "thumbs");
  EXPECT_EQ(s.backups_dir(), tmp / "Reelkit" / "backups");
  EXPECT_EQ(s.cache_dir(), tmp / "Reelkit" / "cache");
  EXPECT_EQ(s.models_dir(), tmp / "Reelkit" / "models");
  EXPECT_EQ(s.prefs_path(), tmp / "Reelkit" / "preferences.json");
  EXPECT_EQ(s.logs_dir(), tmp / "Reelkit" / "logs");
  EXPECT_EQ(s.launch_file(), tmp / "Reelkit" / "launch.json");
  EXPECT_EQ(s.agent_file(), tmp / "Reelkit" / "agent.json");
  EXPECT_EQ(s.ffmpeg_path, "ffmpeg");
  EXPECT_EQ(s.ffprobe_path, "ffprobe");
  EXPECT_EQ(s.ingest_workers, 1);
  EXPECT_EQ(s.whisper_model, "auto");
  EXPECT_FALSE(s.whisper_language.has_value());
  EXPECT_EQ(s.model_idle_unload_sec, 1800);
  EXPECT_EQ(s.search_model_idle_sec, 300);
  EXPECT_EQ(s.search_language, "en");
  EXPECT_EQ(s.translate_dialogue, "auto");
  EXPECT_EQ(s.edit_copies, "on_demand");
  EXPECT_EQ(s.refine_models, "auto");
  EXPECT_DOUBLE_EQ(s.min_free_gb, 1.0);
  EXPECT_FALSE(s.auth_disabled);
  EXPECT_TRUE(s.require_terms);
  EXPECT_EQ(s.path_map, "");
  // This comes after the path accessors have run, so it covers them too: asking for a path must
  // not create its folder.
  EXPECT_FALSE(fs::exists(tmp / "Reelkit")) << "building creates nothing";
  EXPECT_TRUE(warnings.empty());
}

TEST(SettingsDefaults, DataFolderFollowsXdgThenHome) {
  struct Case {
    const char* name;
    Environment env;
    fs::path expected;
  };
  // An empty XDG_DATA_HOME taken literally would give the relative path "Reelkit", below whatever
  // folder the process was started in. It therefore falls through to HOME, which gets
  // .local/share/Reelkit appended.
  const std::vector<Case> cases = {
      {"xdg", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/Reelkit"},
      {"xdg empty counts as unset",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/Reelkit"},
      {"home only", {{"HOME", "/home/v"}}, "/home/v/.local/share/Reelkit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_data_dir(c.env), c.expected) << c.name;
    // default_data_dir is left unset in this context, which makes build_settings work the folder
    // out from the variables. Both routes must give the same answer.
    BuildContext ctx;
    ctx.release = false;
    ctx.compiled = false;
    EXPECT_EQ(build_settings(c.env, ctx).data_dir, c.expected) << c.name;
  }
}

TEST(SettingsEnvironment, VariablesConvertToTheirFieldTypes) {
  Scratch tmp;
  std::vector<std::string> warnings;
  // Names match in any letter case (rk_ingest_workers, Rk_Gpu), blanks around a number are dropped
  // (" 3 " gives 3), and switches take words as well as digits. RK_COLOR has no expectation below;
  // it only must not make the build fail.
  Environment env = {
      {"RK_PORT", "50123"},
      {"RK_DATA_DIR", "relative/data"},
      {"rk_ingest_workers", " 3 "},
      {"RK_TRANSCRIBE", "off"},
      {"Rk_Gpu", "False"},
      {"RK_LLAMA", "0"},
      {"RK_WATCHDOG", "yes"},
      {"RK_MIN_FREE_GB", "2.5"},
      {"RK_DOWNLOAD_RECHECK_SEC", "0.5"},
      {"RK_WHISPER_LANGUAGE", ""},
      {"RK_WHISPER_MODEL", "small"},
      {"RK_EDIT_COPIES", "off"},
      {"RK_TRANSLATE_DIALOGUE", "on"},
      {"RK_REFINE_MODELS", "per_search"},
      {"RK_MODEL_IDLE_UNLOAD_SEC", "-5"},
      {"RK_ADVERTISE_HOST", "agent.lan"},
      {"RK_AGENT_FILE_PATH", "/shared/agent.json"},
      {"RK_EDIT_COPIES_DIR", "/copies"},
      {"RK_PATH_MAP", "/footage=D:\\Footage"},
      {"RK_SERVER_URL", "https://api.example"},
      {"RK_COLOR", "1"},
  };
  Settings s = build_settings(env, dev_context(&warnings, tmp / "Reelkit"));
  EXPECT_EQ(s.port, 50123);
  EXPECT_EQ(s.data_dir, fs::path("relative/data")) << "taken as written, nothing appended";
  EXPECT_EQ(s.ingest_workers, 3);
  EXPECT_FALSE(s.transcribe);
  EXPECT_FALSE(s.gpu);
  EXPECT_FALSE(s.llama);
  EXPECT_TRUE(s.watchdog);
  EXPECT_DOUBLE_EQ(s.min_free_gb, 2.5);
  EXPECT_DOUBLE_EQ(s.download_recheck_sec, 0.5);
  // For this text field an empty value differs from an unset variable, which leaves the optional
  // empty. Folder variables follow the opposite rule, tested next.
  ASSERT_TRUE(s.whisper_language.has_value()) << "a set variable always gives a value";
  EXPECT_EQ(*s.whisper_language, "");
  EXPECT_EQ(s.whisper_model, "small");
  EXPECT_EQ(s.edit_copies, "off");
  EXPECT_EQ(s.translate_dialogue, "on");
  EXPECT_EQ(s.refine_models, "per_search");
  EXPECT_EQ(s.model_idle_unload_sec, -5) << "numbers carry no limits";
  EXPECT_EQ(s.advertise_host, "agent.lan");
  // The override moves the agent file alone; the launch file still follows the data folder.
  EXPECT_EQ(s.agent_file(), fs::path("/shared/agent.json"));
  EXPECT_EQ(s.launch_file(), fs::path("relative/data/launch.json"));
  EXPECT_EQ(s.edit_copies_dir, fs::path("/copies"));
  EXPECT_EQ(s.path_map, "/footage=D:\\Footage");
  EXPECT_EQ(s.server_url, "https://api.example");
}

// An empty path kept as the data folder would turn index.db into a relative path below the working
// directory, so "" must fall back exactly as an absent variable does.
TEST(SettingsEnvironment, EmptyFolderVariablesCountAsUnset) {
  Scratch tmp;
  std::vector<std::string> warnings;
  Environment env = {{"RK_DATA_DIR", ""},
                     {"RK_STORAGE_DIR", ""},
                     {"RK_AGENT_FILE_PATH", ""},
                     {"RK_EDIT_COPIES_DIR", ""}};
  Settings s = build_settings(env, dev_context(&warnings, tmp / "Reelkit"));
  EXPECT_EQ(s.data_dir, tmp / "Reelkit");
  EXPECT_FALSE(s.storage_dir.has_value());
  EXPECT_EQ(s.db_path(), tmp / "Reelkit" / "index.db");
  EXPECT_EQ(s.agent_file(), tmp / "Reelkit" / "agent.json");
  EXPECT_FALSE(s.edit_copies_dir.has_value());
}

TEST(SettingsEnvironment, BadValuesFailNamingEachField) {
  struct Case {
    Environment env;
    // Each of these names must appear in the one error message.
    std::vector<std::string> named;
  };
  // An empty number is an error, not an unset variable, and 99999999999 is beyond the 2147483647 a
  // 32-bit int can hold. "Auto" fails because choice words are compared by exact case, although
  // switches accept "False". "nan" is refused even though the C library parses it as a number: any
  // less-than or greater-than test against it is false.
  const std::vector<Case> cases = {
      {{{"RK_PORT", "abc"}}, {"RK_PORT"}},
      {{{"RK_PORT", ""}}, {"RK_PORT"}},
      {{{"RK_PORT", "99999999999"}}, {"RK_PORT"}},
      {{{"RK_PORT", "12.5"}}, {"RK_PORT"}},
      {{{"RK_EDIT_COPIES", "sometimes"}}, {"RK_EDIT_COPIES"}},
      {{{"RK_EDIT_COPIES", "Auto"}}, {"RK_EDIT_COPIES"}},
      {{{"RK_GPU", "maybe"}}, {"RK_GPU"}},
      {{{"RK_MIN_FREE_GB", "lots"}}, {"RK_MIN_FREE_GB"}},
      {{{"RK_MIN_FREE_GB", "nan"}}, {"RK_MIN_FREE_GB"}},
      {{{"RK_PORT", "x"}, {"RK_REFINE_MODELS", "always"}}, {"RK_PORT", "RK_REFINE_MODELS"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    Scratch tmp;
    try {
      build_settings(c.env, dev_context(&warnings, tmp.root()));
      // Records the failure and goes on, so one accepted value doesn't hide the cases after it.
      ADD_FAILURE() << "accepted " << c.env.begin()->first << "=" << c.env.begin()->second;
    } catch (const SettingsError& e) {
      // The last case holds two bad variables and expects both names, so build_settings has to
      // gather the errors of all fields before it throws, not stop at the first.
      for (const auto& name : c.named)
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(SettingsStorage, EnvironmentThenPreferencesThenDataFolder) {
  struct Case {
    const char* name;
    // A null pointer leaves the data folder itself uncreated as well, so that case also covers a
    // first start.
    const char* prefs;  // nullptr: no file
    std::optional<std::string> env_storage;
    // Empty means storage_dir stays unset and storage_root() gives the data folder.
    std::optional<fs::path> expected;
  };
  // A saved folder counts only when the file is a JSON object whose storage_dir is a non-empty
  // absolute path in text. Anything else falls back to the data folder without an exception. In
  // the byte-order mark case the JSON after the mark is sound and names /f/other, so the mark
  // alone causes the fallback; in the next one the byte 0xFF, which never occurs in UTF-8, does.
  const std::vector<Case> cases = {
      {"env wins over saved", R"({"storage_dir": "/f/other"})", "/e/store", fs::path("/e/store")},
      {"saved applies", R"({"storage_dir": "/f/other"})", std::nullopt, fs::path("/f/other")},
      {"env wins over broken file", "{", "/e/store", fs::path("/e/store")},
      {"no file", nullptr, std::nullopt, std::nullopt},
      {"list", R"(["/f/other"])", std::nullopt, std::nullopt},
      {"plain text", "hello", std::nullopt, std::nullopt},
      {"broken json", R"({"storage_dir": "/f)", std::nullopt, std::nullopt},
      {"null", R"({"storage_dir": null})", std::nullopt, std::nullopt},
      {"empty", R"({"storage_dir": ""})", std::nullopt, std::nullopt},
      {"number", R"({"storage_dir": 5})", std::nullopt, std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"storage_dir\": \"/f/other\"}", std::nullopt,
       std::nullopt},
      {"not utf-8", "{\"storage_dir\": \"/f/\xff\"}", std::nullopt, std::nullopt},
      // It would put the index below whatever folder the agent was started in.
      {"relative", R"({"storage_dir": "f/other"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Scratch tmp;
    fs::path data = tmp / "data";
    if (c.prefs) write_text(data / "preferences.json", c.prefs);
    Environment env = {{"RK_DATA_DIR", data.string()}};
    if (c.env_storage) env["RK_STORAGE_DIR"] = *c.env_storage;
    std::vector<std::string> warnings;
    // The context's default is a folder that must not show up in the result: RK_DATA_DIR takes
    // precedence over it.
    Settings s = build_settings(env, dev_context(&warnings, tmp / "unused"));
    EXPECT_EQ(s.storage_dir, c.expected) << c.name;
    EXPECT_EQ(s.storage_root(), c.expected.value_or(data)) << c.name;
    // The preferences and logs stay in the data folder even when the storage folder is elsewhere.
    // The preferences have to: they name the storage folder, so they must be found before it is
    // known.
    EXPECT_EQ(s.prefs_path(), data / "preferences.json") << c.name;
    EXPECT_EQ(s.logs_dir(), data / "logs") << c.name;
  }
}

// A storage folder a move would refuse is not used: with "/" the agent made /index.db and served
// nothing. The data folder is used instead, and the sentence the start logs says why.
TEST(SettingsStorage, AFolderAMoveWouldRefuseIsNotUsed) {
  struct Case {
    const char* name;
    const char* prefs;
    std::optional<std::string> env_storage;
    bool refused;
  };
  // "/." is the root folder spelled differently, so comparing the text with "/" is not enough.
  // Folders from the environment are judged like saved ones. The accepted folder is not created by
  // this test: being absent is no ground for refusal.
  const std::vector<Case> cases = {
      {"the root folder saved", R"({"storage_dir": "/"})", std::nullopt, true},
      {"the root folder with a dot", R"({"storage_dir": "/."})", std::nullopt, true},
      {"a system folder saved", R"({"storage_dir": "/proc/self"})", std::nullopt, true},
      {"the root folder in the environment", "{}", "/", true},
      {"a relative folder in the environment", "{}", "store", true},
      {"a folder of its own", R"({"storage_dir": "/media/big/Reelkit"})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tmp;
    fs::path data = tmp / "data";
    write_text(data / "preferences.json", c.prefs);
    Environment env = {{"RK_DATA_DIR", data.string()}};
    if (c.env_storage) env["RK_STORAGE_DIR"] = *c.env_storage;
    std::vector<std::string> warnings;
    Settings s = build_settings(env, dev_context(&warnings, tmp / "unused"));
    // In each case exactly one of the two is set: the folder when it is accepted, the reason when
    // it is refused.
    EXPECT_EQ(s.storage_dir.has_value(), !c.refused);
    // Fatal on a mismatch, because the lines below dereference the reason.
    ASSERT_EQ(s.storage_refused.has_value(), c.refused);
    if (!c.refused) continue;
    EXPECT_EQ(s.storage_root(), data);
    EXPECT_NE(s.storage_refused->find("can't be used"), std::string::npos) << *s.storage_refused;
    EXPECT_NE(s.storage_refused->find("the data stays in " + data.string()), std::string::npos) << *s.storage_refused;
  }
}

// preferences.json is read before anything else at a start: what is not a regular file of a
// sensible size is never read (a FIFO would wait for a writer forever, a device would be read
// until memory runs out) and counts as no file.
TEST(SettingsStorage, APreferencesFileThatIsNoFileIsNotRead) {
  // Each function puts its object at the given path. An ASSERT inside a lambda leaves only that
  // lambda, so after a failed mkfifo the case would still go on to the build, with the failure
  // recorded.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"larger than any state file", [](const fs::path& p) {
         // The text is valid JSON, since trailing spaces are allowed, and the padding alone equals
         // the limit, so the whole is over it. If it were read, the storage root would become
         // /f/other and the check below would fail.
         write_text(p, "{\"storage_dir\": \"/f/other\"}" + std::string(util::STATE_FILE_MAX_BYTES, ' '));
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    Scratch tmp;
    fs::path data = tmp / "data";
    // Neither mkfifo nor create_symlink makes parent folders, so the data folder has to exist
    // first.
    fs::create_directories(data);
    make(data / "preferences.json");
    std::vector<std::string> warnings;
    Settings s = build_settings({{"RK_DATA_DIR", data.string()}}, dev_context(&warnings, tmp / "unused"));
    EXPECT_EQ(s.storage_root(), data);
    // PreferenceStore reads the same path separately from build_settings, so it needs the same
    // guard and must answer with the defaults.
    EXPECT_EQ(PreferenceStore(s.prefs_path()).load(), Preferences{});
  }
}

// A preferences file kept as a link elsewhere names the storage folder as a file there would; one
// that can't be read is left where it is for the start to set aside, and the settings say that the
// index of the data folder is used in place of the one it may name.
TEST(SettingsStorage, PreferencesThroughALinkAndPreferencesThatCantBeRead) {
  Scratch tmp;
  const fs::path data = tmp / "data";
  write_text(tmp / "repo" / "prefs.json", R"({"storage_dir": "/media/big/Reelkit"})");
  fs::create_directories(data);
  fs::create_symlink(tmp / "repo" / "prefs.json", data / "preferences.json");
  std::vector<std::string> warnings;
  Settings linked = build_settings({{"RK_DATA_DIR", data.string()}}, dev_context(&warnings, tmp / "unused"));
  EXPECT_EQ(linked.storage_root(), fs::path("/media/big/Reelkit"));
  // The optional is empty when this passes; the streamed part is evaluated only on failure, when
  // there is a reason to print.
  EXPECT_FALSE(linked.storage_refused) << *linked.storage_refused;

  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    // A piece of the reason that tells this case from the others.
    const char* said;
  } cases[] = {
      {"a link to a FIFO", [&](const fs::path& p) {
         ASSERT_EQ(mkfifo((tmp / "repo" / "pipe").c_str(), 0600), 0);
         fs::create_symlink(tmp / "repo" / "pipe", p);
       }, "(it is a link to "},
      {"a link to nothing", [&](const fs::path& p) { fs::create_symlink(tmp / "repo" / "gone.json", p); }, "which isn't there"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "(it is a folder)"},
      {"damaged text", [](const fs::path& p) { write_text(p, R"({"storage_dir": "/media/b)"); }, "(it isn't valid JSON)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On a link, remove_all deletes the link and not what it points to; it also copes with the
    // folder one case leaves and with nothing being there.
    fs::remove_all(data / "preferences.json");
    fs::remove_all(tmp / "repo" / "pipe");
    c.make(data / "preferences.json");
    Settings s = build_settings({{"RK_DATA_DIR", data.string()}}, dev_context(&warnings, tmp / "unused"));
    EXPECT_EQ(s.storage_root(), data);
    // Falling back is not enough here: the reason must be given too, naming the file, what is
    // wrong with it and the folder used instead.
    ASSERT_TRUE(s.storage_refused);
    EXPECT_NE(s.storage_refused->find("The preferences file " + (data / "preferences.json").string() + " can't be read "),
              std::string::npos) << *s.storage_refused;
    EXPECT_NE(s.storage_refused->find(c.said), std::string::npos) << *s.storage_refused;
    EXPECT_NE(s.storage_refused->find("the index in " + data.string() + " is used instead."), std::string::npos)
        << *s.storage_refused;
    struct stat st {};
    // lstat looks at the entry itself. stat would follow the link to nothing and report it missing
    // although it is still in place.
    EXPECT_EQ(::lstat((data / "preferences.json").c_str(), &st), 0) << "the settings moved it";
  }
}

TEST(SettingsReleaseLock, LockedBuildsListenLocallyWithTheTokenOn) {
  struct Case {
    bool release;
    Environment env;
    const char* host;
    bool auth_disabled;
    // Number of warnings expected: a single one even when both variables are ignored.
    size_t warnings;
  };
  const std::vector<Case> cases = {
      {true, {{"RK_HOST", "0.0.0.0"}}, "127.0.0.1", false, 1},
      {true, {{"RK_HOST", "localhost"}}, "127.0.0.1", false, 1},
      {true, {{"RK_AUTH_DISABLED", "true"}}, "127.0.0.1", false, 1},
      {true, {{"RK_AUTH_DISABLED", "true"}, {"RK_HOST", "0.0.0.0"}}, "127.0.0.1", false, 1},
      {true, {{"RK_HOST", "127.0.0.1"}}, "127.0.0.1", false, 0},
      {true, {}, "127.0.0.1", false, 0},
      {false, {{"RK_HOST", "0.0.0.0"}, {"RK_AUTH_DISABLED", "1"}}, "0.0.0.0", true, 0},
  };
  for (const auto& c : cases) {
    Scratch tmp;
    std::vector<std::string> warnings;
    BuildContext ctx = dev_context(&warnings, tmp.root());
    // compiled stays false, so the release flag alone must bring about the lock.
    ctx.release = c.release;
    Settings s = build_settings(c.env, ctx);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.auth_disabled, c.auth_disabled);
    // The count is checked first because the loop below would pass on an empty list.
    ASSERT_EQ(warnings.size(), c.warnings);
    for (const auto& w : warnings)
      EXPECT_EQ(w, "release build: ignoring RK_AUTH_DISABLED / RK_HOST");
  }
}

TEST(SettingsInstalledFfmpeg, ProgramsBesideTheAgentReplaceBareNames) {
  struct Case {
    const char* name;
    bool compiled;
    bool has_ffmpeg;
    bool has_ffprobe;
    Environment env;
    std::string ffmpeg;  // "@" = the installed program
    std::string ffprobe;
  };
  // The two programs are decided separately: with only ffmpeg installed, ffprobe keeps its bare
  // name. RK_FFMPEG_PATH set to "ffmpeg" equals the default, so the installed program still
  // replaces it; a full path is kept.
  const std::vector<Case> cases = {
      {"both installed", true, true, true, {}, "@", "@"},
      {"env path stays",
       true,
       true,
       true,
       {{"RK_FFMPEG_PATH", "/tools/ffmpeg"}},
       "/tools/ffmpeg",
       "@"},
      {"env bare name counts as unset", true, true, true, {{"RK_FFMPEG_PATH", "ffmpeg"}}, "@", "@"},
      {"only ffmpeg present", true, true, false, {}, "@", "ffprobe"},
      {"not compiled", false, true, true, {}, "ffmpeg", "ffprobe"},
  };
  for (const auto& c : cases) {
    Scratch tmp;
    fs::path install = tmp / "install";
    // The agent's folder and the ffmpeg folder are siblings, so the lookup goes up one level from
    // the program and down into ffmpeg. The files are empty: being there is what counts, not that
    // they run.
    write_text(install / "agent" / "reelkit-agent", "");
    if (c.has_ffmpeg) write_text(install / "ffmpeg" / "ffmpeg", "");
    if (c.has_ffprobe) write_text(install / "ffmpeg" / "ffprobe", "");
    // The agent is reached through a link, as a launcher would start it.
    fs::create_symlink(install / "agent" / "reelkit-agent", tmp / "launcher");
    std::vector<std::string> warnings;
    BuildContext ctx = dev_context(&warnings, tmp / "data");
    ctx.compiled = c.compiled;
    // The link must be resolved before the lookup; taken as written, it would lead to a folder
    // beside the scratch folder, where nothing is installed.
    ctx.program_path = (tmp / "launcher").string();
    Settings s = build_settings(c.env, ctx);
    // Canonical because the result is built from the resolved program path, which differs in text
    // from tmp when a parent of the scratch folder is itself a link.
    fs::path real = fs::canonical(install) / "ffmpeg";
    auto expect = [&](const std::string& want, const char* name) {
      return want == "@" ? (real / name).string() : want;
    };
    EXPECT_EQ(s.ffmpeg_path, expect(c.ffmpeg, "ffmpeg")) << c.name;
    EXPECT_EQ(s.ffprobe_path, expect(c.ffprobe, "ffprobe")) << c.name;
  }
}

TEST(SettingsInstalledFfmpeg, AFolderNamedLikeTheProgramIsNotIt) {
  Scratch tmp;
  write_text(tmp / "install" / "agent" / "reelkit-agent", "");
  // A bare existence test would accept this folder and hand out a path that can't be run; the name
  // must stay bare so that it is still searched for in PATH.
  fs::create_directories(tmp / "install" / "ffmpeg" / "ffprobe");
  std::vector<std::string> warnings;
  BuildContext ctx = dev_context(&warnings, tmp / "data");
  ctx.compiled = true;
  ctx.program_path = (tmp / "install" / "agent" / "reelkit-agent").string();
  EXPECT_EQ(build_settings({}, ctx).ffprobe_path, "ffprobe");
}

TEST(SettingsProcess, BuiltOnceUntilDropped) {
  Scratch tmp;
  setenv("RK_DATA_DIR", tmp.root().c_str(), 1);
  setenv("RK_PORT", "50001", 1);
  // An earlier call in this process may have cached a record from before the variables were set.
  drop_cached_settings();
  const Settings& first = get_settings();
  setenv("RK_PORT", "50002", 1);
  const Settings& again = get_settings();
  // Compares addresses: the second call must return the very same record, which is why the changed
  // port isn't seen.
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again.port, 50001);

  drop_cached_settings();
  // first is a reference to the old record and is read again below, so dropping the cache must not
  // destroy records already handed out.
  const Settings& rebuilt = get_settings();
  EXPECT_EQ(rebuilt.port, 50002);
  EXPECT_EQ(first.port, 50001) << "records handed out before the drop stay as they were";
  Settings without_port = rebuilt;
  // With the old port (50001) put into the copy in place of 50002, the records must be equal,
  // which shows the port was the only difference.
  without_port.port = first.port;
  EXPECT_EQ(without_port, first) << "everything else is read afresh to the same values";

  // The environment and the cache belong to the whole process. Without this, later tests could get
  // a record pointing into a scratch folder that is gone. The checks above are all non-fatal, so a
  // failing one doesn't skip the cleanup.
  unsetenv("RK_DATA_DIR");
  unsetenv("RK_PORT");
  drop_cached_settings();
}

}  // namespace
}  // namespace reelkit
