#include "reelkit/ingest/recipes.h"

#include <gtest/gtest.h>

#include "reelkit/util/crypto.h"

namespace reelkit::ingest {
namespace {

struct ImageModel : ScanFeatures {
  std::optional<std::string> id = "siglip2-b16-256";
  std::optional<std::string> image_model_id() override { return id; }
};

std::string code_of(const std::string& text) { return util::sha1_hex(text).substr(0, 12); }

TEST(Recipes, JsonTextsAndCodesWithDefaults) {
  ScanChoices choices;
  Settings settings;
  ImageModel features;
  RecipeSource src{choices, settings, features};
  struct Case {
    std::string stage, text;
  };
  const std::vector<Case> cases = {
      {"probe", R"({"format": 3})"},
      {"subtitles", R"({"format": 1})"},
      {"visual", R"({"format": 2, "images": "siglip2-b16-256"})"},
      {"frames", R"({"format": 1, "images": "siglip2-b16-256"})"},
      {"characters", R"({"format": 4, "images": "siglip2-b16-256"})"},
      {"looks", R"({"format": 1, "frames": 1})"},
      {"transcribe", R"({"format": 1, "language": null, "model": "auto", "vad": ["-vsd", "700", "-vp", "300", "-vt", "0.35"]})"},
      {"translate", R"({"format": 1, "into": "en", "model": "qwen3-4b-instruct-2507-q4km", "prompt": 2})"},
      {"edit_copy", R"({"format": 2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fingerprint(c.stage, src), code_of(c.text)) << c.stage;
    EXPECT_EQ(fingerprint(c.stage, src).size(), 12u);
  }
  // Pinned once from Python's hashlib: sha1(b'{"format": 3}').hexdigest()[:12].
  EXPECT_EQ(fingerprint("probe", src), "ca8f7849a105");
  EXPECT_EQ(library_steps_recipe(features), code_of(R"({"images": "siglip2-b16-256", "version": 3})"));
}

TEST(Recipes, ChoicesAndSettingsChangeTheCode) {
  ScanChoices choices;
  Settings settings;
  ImageModel features;
  RecipeSource src{choices, settings, features};
  const std::string before = fingerprint("transcribe", src);
  const std::string translate_before = fingerprint("translate", src);
  choices.whisper_model = "small";
  EXPECT_NE(fingerprint("transcribe", src), before);
  settings.whisper_language = "ja";
  EXPECT_EQ(fingerprint("transcribe", src),
            code_of(R"({"format": 1, "language": "ja", "model": "small", "vad": ["-vsd", "700", "-vp", "300", "-vt", "0.35"]})"));
  settings.search_language = "de";
  EXPECT_NE(fingerprint("translate", src), translate_before);
  features.id = std::nullopt;
  EXPECT_EQ(fingerprint("visual", src), code_of(R"({"format": 2, "images": null})"));
  // Fast indexing is not part of any recipe.
  choices.fast_indexing = true;
  EXPECT_EQ(fingerprint("transcribe", src),
            code_of(R"({"format": 1, "language": "ja", "model": "small", "vad": ["-vsd", "700", "-vp", "300", "-vt", "0.35"]})"));
}

TEST(Recipes, FingerprintsAcceptTheOldFastFlag) {
  ScanChoices choices;
  Settings settings;
  ImageModel features;
  RecipeSource src{choices, settings, features};
  auto codes = fingerprints("transcribe", src);
  EXPECT_EQ(codes.size(), 3u);
  EXPECT_TRUE(codes.count(code_of(
      R"({"fast": true, "format": 1, "language": null, "model": "auto", "vad": ["-vsd", "700", "-vp", "300", "-vt", "0.35"]})")));
  EXPECT_TRUE(codes.count(code_of(
      R"({"fast": false, "format": 1, "language": null, "model": "auto", "vad": ["-vsd", "700", "-vp", "300", "-vt", "0.35"]})")));
  EXPECT_EQ(fingerprints("visual", src).size(), 1u);
}

TEST(Recipes, VerdictTable) {
  auto row = [](const std::string& status, int64_t version, std::optional<std::string> recipe) {
    index::StageRecord r;
    r.stage = "transcribe";
    r.status = status;
    r.version = version;
    r.recipe = recipe;
    return std::optional<index::StageRecord>(r);
  };
  const std::set<std::string> today = {"aaaaaaaaaaaa", "bbbbbbbbbbbb"};
  struct Case {
    const char* name;
    std::optional<index::StageRecord> state;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"no row", std::nullopt, "redo"},
      {"failed with today's code", row("error", 1, "aaaaaaaaaaaa"), "redo"},
      {"older version", row("done", 0, "aaaaaaaaaaaa"), "redo"},
      {"newer version", row("done", 2, std::nullopt), "redo"},
      {"no recipe stored", row("done", 1, std::nullopt), "current"},
      {"code in today's set", row("done", 1, "bbbbbbbbbbbb"), "current"},
      {"skipped judged like done", row("skipped", 1, "cccccccccccc"), "improvement"},
      {"other code", row("done", 1, "cccccccccccc"), "improvement"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.state, "transcribe", today), c.want) << c.name;
  EXPECT_EQ(verdict(row("done", 1, "aaaaaaaaaaaa"), "transcribe", std::string("aaaaaaaaaaaa")), "current");
  EXPECT_EQ(IMPROVABLE.size(), 6u);
  EXPECT_EQ(IMPROVABLE[0].second, "Better speech recognition");
}

}  // namespace
}  // namespace reelkit::ingest
