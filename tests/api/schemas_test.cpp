#include "reelkit/api/schemas.h"

#include <gtest/gtest.h>

#include "reelkit/util/text.h"

using namespace reelkit::api;

namespace {

Request body_request(std::string body, std::optional<std::string> ctype = "application/json") {
  Request r;
  r.method = "POST";
  r.path = "/api/x";
  r.body = std::move(body);
  if (ctype) r.headers.emplace_back("Content-Type", *ctype);
  return r;
}

// The filled record, or the 422 problem list.
json check(const std::string& record, const std::string& body, std::optional<std::string> ctype = "application/json") {
  try {
    return validate_body(body_record(record), body_request(body, ctype));
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 422) << record << " " << body;
    return json{{"refused", e.detail}};
  }
}

bool refused(const json& v) { return v.is_object() && v.contains("refused"); }

std::string many(const std::string& item, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

TEST(Schemas, TableOfBodies) {
  struct Case {
    const char* record;
    std::string body;
    bool passes;
  } cases[] = {
      {"AddMedia", R"({"paths": []})", false},
      {"AddMedia", R"({"paths": )" + many("\"a\"", 5000) + "}", true},
      {"AddMedia", R"({"paths": )" + many("\"a\"", 5001) + "}", false},
      {"AddMedia", R"({"paths": ["a"], "extra": 1})", true},
      {"AddMedia", "[]", false},
      {"AddMedia", "\"text\"", false},
      {"AddMedia", "3", false},
      {"ShowLabel", "{}", true},
      {"PreferencesBody", "{}", true},
      {"PreferencesBody", R"({"processor": null})", true},
      {"PreferencesBody", R"({"processor": "gpu:12"})", true},
      {"PreferencesBody", R"({"processor": "gpu:123"})", false},
      {"PreferencesBody", R"({"processor": "GPU:1"})", false},
      {"PreferencesBody", R"({"processor": "gpu:"})", false},
      {"PreferencesBody", R"({"processor": "gpu"})", false},
      {"PreferencesBody", R"({"processor": "cpu "})", false},
      {"PreferencesBody", R"({"describe_shots": "On"})", false},
      {"CharacterUpdate", R"({"name": ""})", false},
      {"CharacterUpdate", R"({"name": null})", true},
      {"FaceUpdate", "{}", false},
      {"FaceUpdate", R"({"character_id": null})", true},
      {"QueueOrder", R"({"order": []})", true},
      {"QueueOrder", R"({"order": )" + many("\"a\"", 100001) + "}", false},
      {"OffersAnswers", R"({"answers": )" + many(R"({"group_id": "g", "answer": "no"})", 501) + "}", false},
      {"ExportBody", R"({"clips": [{"asset_id": "a", "start_sec": 0}], "format": "XML"})", false},
      {"ClipBody", R"({"asset_id": "a", "start_sec": 0, "end_sec": 0})", false},
      {"TestSearchBody", R"({"query": "q", "kind": "visual", "asset_id": "a", "start_sec": 0, "end_sec": 0})", true},
      {"ClipBody", R"({"asset_id": "a", "start_sec": 5, "end_sec": 1})", true},
      {"ImageSearchBody", R"({"image": "x", "limit": 0})", false},
      {"ImageSearchBody", R"({"image": "x", "limit": 101})", false},
      {"ImageSearchBody", R"({"image": "x", "limit": 30.0})", true},
      {"PickShowBody", R"({"anilist_id": 0, "title": "t"})", false},
      {"PickShowBody", R"({"anilist_id": 1, "title": "t", "other_titles": )" + many("\"o\"", 51) + "}", false},
      {"FacesBody", R"({"on": 1})", false},
      // The pattern must match the whole value: no trailing line end either.
      {"PreferencesBody", R"({"processor": "gpu:1\n"})", false},
      // Whole numbers beyond what an integer field holds are refused, not wrapped.
      {"PickShowBody", R"({"anilist_id": 18446744073709551615, "title": "t"})", false},
      {"PickShowBody", R"({"anilist_id": 1e300, "title": "t"})", false},
      {"PickShowBody", R"({"anilist_id": 9223372036854775807, "title": "t"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(!refused(check(c.record, c.body)), c.passes) << c.record << " " << c.body.substr(0, 80);
}

TEST(Schemas, DefaultsAndFilledRecords) {
  json clip = check("ExportBody", R"({"clips": [{"asset_id": "a", "start_sec": 1}]})");
  EXPECT_EQ(clip["clips"][0]["end_sec"], nullptr);
  EXPECT_EQ(clip["clips"][0]["label"], "");
  EXPECT_EQ(clip["format"], "xml");
  EXPECT_EQ(clip["audio"], true);
  EXPECT_EQ(check("ImageSearchBody", R"({"image": "x"})")["limit"], 30);
  EXPECT_EQ(check("PickShowBody", R"({"anilist_id": 5, "title": "t"})")["other_titles"], json::array());
  json label = check("ShowLabel", "{}");
  EXPECT_EQ(label["label"], nullptr);
  EXPECT_EQ(label["paths"], nullptr);
  // Limits count characters, not bytes: 120 two-byte characters pass.
  std::string long_label;
  for (int i = 0; i < 120; ++i) long_label += "\xc3\xa9";
  EXPECT_FALSE(refused(check("AddMedia", R"({"paths": ["a"], "show_label": ")" + long_label + "\"}")));
  EXPECT_TRUE(refused(check("AddMedia", R"({"paths": ["a"], "show_label": ")" + long_label + "e\"}")));
  std::string image(40000000, 'A');
  EXPECT_FALSE(refused(check("ImageSearchBody", R"({"image": ")" + image + "\"}")));
  EXPECT_TRUE(refused(check("ImageSearchBody", R"({"image": ")" + image + "A\"}")));
}

TEST(Schemas, ProblemEntries) {
  EXPECT_EQ(check("AddMedia", "")["refused"],
            json::parse(R"([{"type": "missing", "loc": ["body"], "msg": "Field required", "input": null}])"));
  EXPECT_EQ(check("AddMedia", "null")["refused"][0]["type"], "missing");

  json bad = check("AddMedia", R"({"paths": [)")["refused"][0];
  EXPECT_EQ(bad["type"], "json_invalid");
  EXPECT_EQ(bad["loc"][0], "body");
  EXPECT_TRUE(bad["loc"][1].is_number_integer());
  EXPECT_EQ(bad["msg"], "JSON decode error");
  EXPECT_EQ(bad["input"], json::object());
  EXPECT_TRUE(bad["ctx"]["error"].is_string());
  // A number too large for a double is well-formed JSON: refused as a body problem at the
  // number, not as a server fault.
  json huge = check("ClipBody", R"({"asset_id": "a", "start_sec": 1e400, "end_sec": 1})")["refused"][0];
  EXPECT_EQ(huge["type"], "json_invalid");
  EXPECT_EQ(huge["loc"], json::parse(R"(["body", 31])"));
  // Positions count characters: the error after "é" sits at character 7, byte 8.
  EXPECT_EQ(check("MoveLibrary", "{\"p\xc3\xa9\": x}")["refused"][0]["loc"][1], 7);

  json offers = check("OffersAnswers", R"({"answers": [{"group_id": "g", "answer": "yes"}, {"group_id": "g", "answer": "maybe"}]})");
  EXPECT_EQ(offers["refused"][0]["loc"], json::parse(R"(["body", "answers", 1, "answer"])"));
  EXPECT_EQ(offers["refused"][0]["type"], "literal_error");

  // Every problem is reported, not only the first.
  json two = check("FeedbackBody", R"({"search_id": "", "verdict": "meh"})")["refused"];
  EXPECT_EQ(two.size(), 3u);

  json missing = check("FaceUpdate", "{}")["refused"][0];
  EXPECT_EQ(missing["type"], "missing");
  EXPECT_EQ(missing["loc"], json::parse(R"(["body", "character_id"])"));

  // Under another content type the body is not JSON: refused as not an object.
  EXPECT_EQ(check("MoveLibrary", R"({"path": "x"})", "text/plain")["refused"][0]["type"], "model_attributes_type");
  EXPECT_FALSE(refused(check("MoveLibrary", R"({"path": "x"})", "application/vnd.reelkit+json")));
  EXPECT_FALSE(refused(check("MoveLibrary", R"({"path": "x"})", std::nullopt)));
  try {
    validate_body(body_record("MoveLibrary"), body_request("{\"path\": \"\xff\"}"));
    ADD_FAILURE() << "bytes that are not text must be refused";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.detail, "There was an error parsing the body");
  }
}

TEST(Schemas, DeeplyNestedBodiesAreRefusedBeforeParsing) {
  for (size_t depth : {MAX_BODY_DEPTH + 1, size_t{60000}}) {
    std::string body = std::string(depth, '[') + std::string(depth, ']');
    json entry = check("AddMedia", body)["refused"][0];
    EXPECT_EQ(entry["type"], "json_invalid") << depth;
    EXPECT_EQ(entry["loc"], json::array({"body", MAX_BODY_DEPTH})) << depth;
    EXPECT_EQ(entry["input"], json::object());
  }
  // Brackets inside strings do not count; nesting at the limit is parsed and judged as usual.
  std::string quoted = R"({"paths": [")" + std::string(100000, '[') + R"("]})";
  EXPECT_FALSE(refused(check("AddMedia", quoted)));
  std::string at_limit = std::string(MAX_BODY_DEPTH, '[') + std::string(MAX_BODY_DEPTH, ']');
  EXPECT_EQ(check("AddMedia", at_limit)["refused"][0]["type"], "model_attributes_type");
  // A deep value inside an object is refused the same way, at the bracket that goes too deep.
  std::string inner = R"({"paths": )" + std::string(70000, '[') + std::string(70000, ']') + "}";
  EXPECT_EQ(check("AddMedia", inner)["refused"][0]["loc"], json::array({"body", 9 + MAX_BODY_DEPTH}));
}

TEST(Schemas, ErrorEntriesNeverCopyTheWholeBody) {
  // A large body of the wrong shape: the entry names the problem without carrying the body.
  std::string list = many("\"" + std::string(100, 'x') + "\"", 100000);
  json entry = check("AddMedia", list)["refused"][0];
  EXPECT_EQ(entry["type"], "model_attributes_type");
  EXPECT_LT(entry.dump().size(), 10000u);
  std::string text(1 << 20, 'y');
  json as_text = check("MoveLibrary", text, "text/plain")["refused"][0];
  EXPECT_LT(as_text.dump().size(), 10000u);
  EXPECT_EQ(as_text["input"].get<std::string>().substr(0, 10), "yyyyyyyyyy");
  // Small inputs are still shown whole.
  EXPECT_EQ(check("AddMedia", "[1, 2]")["refused"][0]["input"], json::parse("[1, 2]"));
  EXPECT_EQ(check("AddMedia", R"("text")")["refused"][0]["input"], "text");
}

TEST(Schemas, DecodeErrorsQuotingPartOfACharacterStayText) {
  // The parser stops at the first byte of "é" and quotes that byte alone.
  json entry = check("AddMedia", "{\xc3\xa9}")["refused"][0];
  EXPECT_EQ(entry["type"], "json_invalid");
  EXPECT_NO_THROW(entry.dump());
  EXPECT_TRUE(reelkit::util::is_valid_utf8(entry["ctx"]["error"].get<std::string>()));
}

TEST(Schemas, ThirtyRecords) { EXPECT_EQ(all_body_records().size(), 30u); }

}  // namespace

// Every folder and path a body names: a control character (NUL above all, which the system
// reads as the end of the path) is refused with the field's location; ordinary names pass.
TEST(Schemas, PathsWithControlCharactersAreRefused) {
  struct Case {
    const char* record;
    const char* field;  // the location after "body"
    json body;
  };
  const std::string nul("/m/a\0b", 6);
  const Case cases[] = {
      {"AddMedia", "paths", {{"paths", {"/m/ok", nul}}}},
      {"ShowLabel", "paths", {{"paths", {"/m/\x1b[2Jx"}}}},
      {"RemoveFile", "path", {{"path", "/m/a\nb.mkv"}}},
      {"StorageMove", "folder", {{"folder", "/data/\x7f"}}},
      {"IsolateVocals", "path", {{"path", "/m/\x01.mkv"}}},
      {"IsolateVocals", "folder", {{"path", "/m/a.mkv"}, {"folder", nul}}},
      {"CreateLibrary", "path", {{"path", "/m/\t"}}},
      {"MoveLibrary", "path", {{"path", "/m/\xc2\x85x"}}},  // U+0085, a C1 line end
      {"ExportBody", "folder", {{"clips", {{{"asset_id", "a"}, {"start_sec", 0}}}}, {"folder", nul}}},
  };
  for (const auto& c : cases) {
    json got = check(c.record, c.body.dump());
    ASSERT_TRUE(refused(got)) << c.record << " " << c.body.dump();
    bool named = false;
    for (const auto& e : got["refused"]) {
      if (e["type"] != "value_error") continue;
      named = e["loc"][1] == c.field;
      EXPECT_EQ(e["msg"], "Value error, a path can't hold control characters");
    }
    EXPECT_TRUE(named) << c.record << ": " << got.dump();
  }
  // What people do type in folder names passes: blanks, quotes, emoji, other scripts.
  for (const char* ok : {"/m/Season 1 (2019)", "/m/it's \"here\"", "/m/\xf0\x9f\x8e\xac clips", "/m/\xe3\x82\xa2\xe3\x83\x8b\xe3\x83\xa1"})
    EXPECT_FALSE(refused(check("CreateLibrary", json{{"path", ok}}.dump()))) << ok;
}

// Names people read are trimmed before their limits apply, and may not hold line breaks,
// other control characters or direction overrides (which reorder the text shown after them).
TEST(Schemas, DisplayNamesAreTrimmedAndCleanOrRefused) {
  struct Case {
    const char* record;
    json body;
    std::optional<std::string> stored;  // none: refused
  };
  const Case cases[] = {
      {"CharacterUpdate", {{"name", "  Mira  "}}, "Mira"},
      {"CharacterUpdate", {{"name", "   "}}, std::nullopt},
      {"CharacterUpdate", {{"name", "\t\n"}}, std::nullopt},
      {"CharacterUpdate", {{"name", "Mi\nra"}}, std::nullopt},
      {"CharacterUpdate", {{"name", "Mi\rra"}}, std::nullopt},
      {"CharacterUpdate", {{"name", "\xe2\x80\xae" "arim"}}, std::nullopt},    // U+202E
      {"CharacterUpdate", {{"name", "a\xe2\x81\xa6" "b"}}, std::nullopt},      // U+2066
      {"CharacterUpdate", {{"name", "a\xe2\x80\xa8" "b"}}, std::nullopt},      // U+2028
      {"CharacterUpdate", {{"name", std::string(80, 'x') + "  "}}, std::string(80, 'x')},
      {"CharacterUpdate", {{"name", "\xd0\x9c\xd0\xb8\xd1\x80\xd0\xb0 \xf0\x9f\x8c\xb8"}}, "\xd0\x9c\xd0\xb8\xd1\x80\xd0\xb0 \xf0\x9f\x8c\xb8"},
      {"FacesMove", {{"face_ids", {"f"}}, {"new_name", "   "}}, ""},  // blank: an unnamed character
      {"FacesMove", {{"face_ids", {"f"}}, {"new_name", "x\x1b"}}, std::nullopt},
      {"OfferAnswer", {{"group_id", "g"}, {"answer", "name"}, {"name", "\xe2\x80\xad" "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    json got = check(c.record, c.body.dump());
    const char* field = std::string(c.record) == "FacesMove" ? "new_name" : "name";
    if (!c.stored) {
      EXPECT_TRUE(refused(got)) << c.record << " " << c.body.dump();
      continue;
    }
    ASSERT_FALSE(refused(got)) << c.body.dump() << " " << got.dump();
    EXPECT_EQ(got[field], *c.stored) << c.body.dump();
  }
}

// A text past its limit is refused for its length alone, counted on the text as it is checked
// (a name without the white space around it), whatever else it holds: nothing reads it further.
TEST(Schemas, TextsPastTheirLimitAreRefusedForThatAlone) {
  const struct {
    const char* record;
    const char* field;
    json body;
  } cases[] = {
      {"ExportBody", "name", {{"clips", {{{"asset_id", "a"}, {"start_sec", 0}}}}, {"name", std::string(201, 'x') + "\x01"}}},
      {"ShowLabel", "label", {{"label", "  \xe2\x80\xae" + std::string(120, 'x') + "  "}}},
  };
  for (const auto& c : cases) {
    json got = check(c.record, c.body.dump());
    ASSERT_TRUE(refused(got)) << c.record;
    ASSERT_EQ(got["refused"].size(), 1u) << got.dump().substr(0, 600);
    EXPECT_EQ(got["refused"][0]["type"], "string_too_long") << c.record;
    EXPECT_EQ(got["refused"][0]["loc"], json::array({"body", c.field})) << c.record;
  }
  // Within the limit once trimmed, the same name is read.
  json kept = check("ExportBody", json{{"clips", {{{"asset_id", "a"}, {"start_sec", 0}}}}, {"name", "  " + std::string(200, 'x') + "  "}}.dump());
  ASSERT_FALSE(refused(kept)) << kept.dump().substr(0, 300);
  EXPECT_EQ(kept["name"], std::string(200, 'x'));
}

// One rule for every name a body gives (library names, show labels, character names, export
// names) and every folder the agent makes (export, vocals and storage folders): characters that
// show nothing yet change what is shown or stored are refused; the zero-width joiner and
// non-joiner pass only inside a word, where scripts and emoji use them.
TEST(Schemas, NamesAndFoldersFollowOneRule) {
  struct Field {
    const char* record;
    const char* field;
    json rest;  // the other fields the record requires
    bool folder;
  };
  const json clip = json::array({{{"asset_id", "a"}, {"start_sec", 0}}});
  const Field fields[] = {
      {"CreateLibrary", "name", {{"path", "/m"}}, false},
      {"CreateLibrary", "show_label", {{"path", "/m"}}, false},
      {"AddMedia", "show_label", {{"paths", {"/m/a.mkv"}}}, false},
      {"ShowLabel", "label", json::object(), false},
      {"CharacterUpdate", "name", json::object(), false},
      {"FacesMove", "new_name", {{"face_ids", {"f"}}}, false},
      {"ExportBody", "name", {{"clips", clip}}, false},
      {"ExportBody", "folder", {{"clips", clip}}, true},
      {"IsolateVocals", "folder", {{"path", "/m/a.wav"}}, true},
      {"StorageMove", "folder", json::object(), true},
  };
  struct Text {
    const char* name;
    std::string text;  // for folders, the last part of a full path
    bool passes;
  };
  const Text texts[] = {
      {"zero-width space alone", "\xe2\x80\x8b", false},
      {"zero-width space inside", "Mi\xe2\x80\x8bra", false},
      {"right-to-left mark", "Mira\xe2\x80\x8f", false},
      {"Arabic letter mark", "\xd8\x9c" "Mira", false},
      {"byte-order mark", "\xef\xbb\xbf" "Mira", false},
      {"word joiner", "Mi\xe2\x81\xa0ra", false},
      {"carriage return", "Mi\rra", false},
      {"line feed", "Mi\nra", false},
      {"right-to-left override", "\xe2\x80\xae" "arim", false},
      {"line separator", "Mi\xe2\x80\xa8ra", false},
      {"joiner alone", "\xe2\x80\x8d", false},
      {"joiner at the end", "Mira\xe2\x80\x8d", false},
      {"joiner beside a blank", "Mi \xe2\x80\x8cra", false},
      {"hidden tag text", "Kira\xf3\xa0\x81\xa9\xf3\xa0\x81\xa7\xf3\xa0\x81\xae\xf3\xa0\x81\xaf\xf3\xa0\x81\xb2\xf3\xa0\x81\xa5", false},
      {"function application", "Ki\xe2\x81\xa1ra", false},
      {"Mongolian vowel separator", "Ki\xe1\xa0\x8era", false},
      {"interlinear annotation", "Ki\xef\xbf\xb9ra\xef\xbf\xbb", false},
      {"inhibit symmetric swapping", "Ki\xe2\x81\xaara", false},
      {"musical begin beam", "Ki\xf0\x9d\x85\xb3ra", false},
      {"soft hyphen", "Ki\xc2\xadra", false},
      {"Hangul filler before a name", "\xe3\x85\xa4Kira", false},
      {"plain", "Season 1", true},
      {"emoji with a variation selector", "Kira \xe2\x9d\xa4\xef\xb8\x8f", true},
      {"Persian with a non-joiner", "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xb1\xd9\x88\xd9\x85", true},
      {"emoji family", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 clips", true},
      {"Japanese", "\xe3\x82\xa2\xe3\x83\x8b\xe3\x83\xa1", true},
  };
  for (const auto& f : fields) {
    for (const auto& t : texts) {
      json body = f.rest;
      body[f.field] = f.folder ? "/m/" + t.text : t.text;
      json got = check(f.record, body.dump());
      EXPECT_EQ(!refused(got), t.passes) << f.record << "." << f.field << ", " << t.name << ": " << got.dump();
      if (t.passes || !refused(got)) continue;
      bool named = false;
      for (const auto& e : got["refused"])
        if (e["loc"][1] == f.field && e["type"] == "value_error") named = true;
      EXPECT_TRUE(named) << f.record << "." << f.field << ", " << t.name << ": " << got.dump();
    }
  }
}

// A name of blanks only is an empty name: refused where a name is required, no name (the
// folder's own, no label, an unnamed group) where it may be left out. A name made of characters
// without a glyph (a Hangul filler, a soft hyphen) is refused like any name that holds one.
TEST(Schemas, NamesThatShowNothingAreEmptyOrRefused) {
  const std::string filler = "\xe3\x85\xa4";  // U+3164 HANGUL FILLER: a letter with no glyph
  const std::string soft = " \xc2\xad ";      // a soft hyphen between blanks
  for (const std::string& invisible : {filler, soft, filler + " " + filler, filler + "Mira"}) {
    EXPECT_TRUE(refused(check("CharacterUpdate", json{{"name", invisible}}.dump()))) << invisible;
    EXPECT_TRUE(refused(check("CreateLibrary", json{{"path", "/m"}, {"name", invisible}}.dump()))) << invisible;
    EXPECT_TRUE(refused(check("ShowLabel", json{{"label", invisible}}.dump()))) << invisible;
    EXPECT_TRUE(refused(check("FacesMove", json{{"face_ids", {"f"}}, {"new_name", invisible}}.dump()))) << invisible;
  }
  const std::string blanks = " \xe3\x80\x80 ";
  EXPECT_TRUE(refused(check("CharacterUpdate", json{{"name", blanks}}.dump())));
  EXPECT_EQ(check("CreateLibrary", json{{"path", "/m"}, {"name", blanks}}.dump())["name"], "");
  EXPECT_EQ(check("ShowLabel", json{{"label", blanks}}.dump())["label"], "");
}

// The title of a picked show is a name like the others: trimmed, refused when it holds an
// invisible character or shows nothing.
TEST(Schemas, APickedShowsTitleFollowsTheNamesRule) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" Maria-sama ga Miteru ", "Maria-sama ga Miteru"},
      {"\xe3\x82\xa2\xe3\x83\x8b\xe3\x83\xa1", "\xe3\x82\xa2\xe3\x83\x8b\xe3\x83\xa1"},
      {"Kira\xf3\xa0\x81\xa9\xf3\xa0\x81\xa7", std::nullopt},
      {"\xe2\x80\xae" "Kira", std::nullopt},
      {"\xe3\x85\xa4", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [title, stored] : cases) {
    json got = check("PickShowBody", json{{"anilist_id", 5}, {"title", title}}.dump());
    EXPECT_EQ(!refused(got), stored.has_value()) << title << ": " << got.dump();
    if (stored && !refused(got)) {
      EXPECT_EQ(got["title"], *stored) << title;
    }
  }
}

// Folders are judged part by part: no part may show nothing, and a separator is no visible
// neighbour for a joiner.
TEST(Schemas, FolderPartsThatShowNothingAreRefused) {
  const json clip = json::array({{{"asset_id", "a"}, {"start_sec", 0}}});
  const std::pair<const char*, json> fields[] = {
      {"ExportBody", {{"clips", clip}}},
      {"IsolateVocals", {{"path", "/m/a.wav"}}},
      {"StorageMove", json::object()},
  };
  const std::pair<std::string, bool> folders[] = {
      {"/m/\xe3\x85\xa4", false},          {"/m/\xe1\x85\x9f/x", false},
      {"/m/\xcd\x8f", false},               {"/m/\xef\xb8\x8f", false},
      {"/m/\xe2\x80\x8dx", false},         {"/m/ /x", false},
      {"/m/Exports/Season 1", true},       {"/m/\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", true},
  };
  for (const auto& [record, rest] : fields)
    for (const auto& [folder, passes] : folders) {
      json body = rest;
      body["folder"] = folder;
      json got = check(record, body.dump());
      EXPECT_EQ(!refused(got), passes) << record << " " << folder << ": " << got.dump();
    }
}

namespace {

// What validate_body gives for `body`: the filled record, or the problem list.
json outcome(const Record& record, Request request) {
  try {
    return validate_body(record, request);
  } catch (const HttpError& e) {
    return json{{"status", e.status}, {"detail", e.detail}};
  }
}

// The same body validated from the whole document, as a reference.
json whole_document_outcome(const Record& record, const std::string& body) {
  Field as_record;
  as_record.kind = Field::Kind::Record;
  as_record.record = &record;
  json errors = json::array();
  json out = validate_value(as_record, json::parse(body), json::array({"body"}), errors);
  if (!errors.empty()) return json{{"status", 422}, {"detail", errors}};
  return out;
}

}  // namespace

// A body is read into its record without keeping what validation never reads (undeclared
// keys, list items past the longest list a field takes, large values of the wrong kind), yet
// the outcome, error entries and the inputs they show included, is the one the whole document
// gives: at the edges of what an error entry shows and past them.
TEST(Schemas, BodiesKeptInPartValidateAsWholeDocuments) {
  const std::string clip = R"({"asset_id": "a", "start_sec": 0, "end_sec": 1})";
  const std::string bad_clip = R"({"asset_id": 5, "start_sec": -1})";
  const std::string large_clip = R"({"asset_id": "a", "start_sec": 0, "x": ")" + std::string(5000, 'x') + "\"}";
  const std::string no_id = R"({"start_sec": 0})";
  const std::string large_no_id = R"({"start_sec": 0, "x": ")" + std::string(5000, 'x') + "\"}";
  auto numbers = [](size_t n) { return many("0", n); };
  auto wide = [](size_t n) {  // n characters of four bytes each
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "\xf0\x9f\x8e\xac";
    return out;
  };
  auto escapes = [](size_t n) {  // n characters, each written as an escape
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i % 2 ? "\\u00e9" : "\\ud83c\\udfac";
    return out;
  };
  const std::string long_label = R"({"asset_id": "a", "start_sec": 0, "label": ")" + std::string(4500, 'l') + "\"}";
  struct Case {
    const char* name;
    const char* record;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"clips at the limit", "ExportBody", R"({"clips": )" + many(clip, 1000) + "}"},
      {"one clip past the limit", "ExportBody", R"({"clips": )" + many(clip, 1001) + "}"},
      {"many clips past the limit", "ExportBody", R"({"clips": )" + many(clip, 20000) + "}"},
      {"a short list past a small limit, shown", "PickShowBody",
       R"({"anilist_id": 1, "title": "T", "other_titles": )" + many(R"("x")", 60) + "}"},
      {"a list past its limit, just shown", "PickShowBody",
       R"({"anilist_id": 1, "title": "T", "other_titles": )" + many(R"("x")", 255) + "}"},
      {"a list past its limit, just not shown", "PickShowBody",
       R"({"anilist_id": 1, "title": "T", "other_titles": )" + many(R"("x")", 257) + "}"},
      {"bad items within the limit", "ExportBody", R"({"clips": )" + many(bad_clip, 300) + "}"},
      {"an undeclared key beside a missing field, small", "ExportBody", R"({"pad": )" + numbers(200) + "}"},
      {"an undeclared key beside a missing field, at the edge", "ExportBody", R"({"pad": )" + numbers(254) + "}"},
      {"an undeclared key beside a missing field, past it", "ExportBody", R"({"pad": )" + numbers(255) + "}"},
      {"an undeclared key beside a missing field, large", "ExportBody", R"({"pad": )" + numbers(100000) + "}"},
      {"many undeclared keys", "ExportBody",
       [] {
         std::string b = "{";
         for (int i = 0; i < 5000; ++i) b += "\"k" + std::to_string(i) + "\": [1, {\"a\": 2}], ";
         return b + "\"z\": 0}";
       }()},
      {"undeclared text beside a missing field", "ExportBody", R"({"pad": ")" + std::string(5000, 'p') + "\"}"},
      {"undeclared text at the edge", "ExportBody", R"({"pa": ")" + std::string(4080, 'p') + "\"}"},
      {"a large list where text belongs", "RemoveFile", R"({"path": )" + many(clip, 3000) + "}"},
      {"a small object where text belongs", "RemoveFile", R"({"path": {"a": [1, 2, 3]}})"},
      {"long text where a number belongs", "ClipBody",
       R"({"asset_id": "a", "start_sec": ")" + std::string(9000, 'x') + R"(", "end_sec": 1})"},
      {"cut inside a character", "ClipBody",
       R"({"asset_id": "a", "start_sec": ")" + std::string(4095, 'x') + "\xc3\xa9\xc3\xa9" + std::string(50, 'y') +
           R"(", "end_sec": 1})"},
      {"a large list as the body", "ExportBody", numbers(10000)},
      {"a large text as the body", "RemoveFile", "\"" + std::string(10000, 't') + "\""},
      {"declared fields after undeclared ones", "ExportBody",
       R"({"pad": )" + numbers(3000) + R"(, "clips": )" + many(clip, 2) + R"(, "format": "edl"})"},
      {"a repeated key keeps the last", "RemoveFile", R"({"path": [1], "path": "/x"})"},
      // A key sent twice keeps its last value, whichever of its values was kept in part: long
      // first or last, at the top, inside list items and deeper in a value that is shown.
      {"a repeated list, long first", "ExportBody",
       R"({"clips": )" + many(clip, 1001) + R"(, "clips": )" + many(clip, 1) + "}"},
      {"a repeated list, short first", "ExportBody",
       R"({"clips": )" + many(clip, 1) + R"(, "clips": )" + many(clip, 1001) + "}"},
      {"a repeated list, long, short, long", "ExportBody",
       R"({"clips": )" + many(clip, 1001) + R"(, "clips": )" + many(clip, 2) + R"(, "clips": )" + many(clip, 1500) +
           "}"},
      {"a repeated list, items kept in part first", "ExportBody",
       R"({"clips": )" + many(large_clip, 20) + R"(, "clips": )" + many(no_id, 20) + "}"},
      {"a repeated list, items kept in part last", "ExportBody",
       R"({"clips": )" + many(no_id, 20) + R"(, "clips": )" + many(large_no_id, 20) + "}"},
      {"an undeclared key, large first", "ExportBody", R"({"pad": )" + numbers(300) + R"(, "pad": 1})"},
      {"an undeclared key, small first", "ExportBody", R"({"pad": 1, "pad": )" + numbers(300) + "}"},
      {"an undeclared key, large, small, large", "ExportBody",
       R"({"pad": )" + numbers(300) + R"(, "pad": 1, "pad": )" + numbers(400) + "}"},
      {"an undeclared text, large first", "ExportBody", R"({"pad": ")" + std::string(5000, 'p') + R"(", "pad": "p"})"},
      {"an undeclared text, small first", "ExportBody", R"({"pad": "p", "pad": ")" + std::string(5000, 'p') + "\"}"},
      {"a large undeclared value, a sibling, then the key again", "ExportBody",
       R"({"pad": ")" + std::string(5000, 'p') + R"(", "z": [1, 2], "pad": 2})"},
      {"an undeclared key sent many times", "ExportBody",
       [] {
         std::string b = "{";
         for (int i = 0; i < 3000; ++i) b += R"("pad": [)" + std::to_string(i) + "], ";
         return b + R"("z": 0})";
       }()},
      {"a repeated key inside a clip, large first", "ExportBody",
       R"({"clips": [{"start_sec": 0, "x": ")" + std::string(5000, 'x') + R"(", "x": 1}]})"},
      {"a repeated key inside a clip, small first", "ExportBody",
       R"({"clips": [{"start_sec": 0, "x": 1, "x": ")" + std::string(5000, 'x') + R"("}]})"},
      {"a repeated key inside a value shown, large first", "RemoveFile",
       R"({"path": {"a": )" + numbers(300) + R"(}, "path": {"a": [1]}})"},
      {"a repeated key inside a value shown, small first", "RemoveFile",
       R"({"path": {"a": [1]}, "path": {"a": )" + numbers(300) + "}}"},
      {"a repeated key deeper inside a value shown, large first", "RemoveFile",
       R"({"path": {"a": {"b": )" + numbers(300) + R"(, "b": [2]}, "c": 3}})"},
      {"a repeated key deeper inside a value shown, small first", "RemoveFile",
       R"({"path": {"a": {"b": [2], "b": )" + numbers(300) + R"(}, "c": 3}})"},
      {"a large list where text belongs, then a small one", "RemoveFile",
       R"({"path": )" + many(clip, 3000) + R"(, "path": [1]})"},
      {"nested undeclared values in a clip", "ExportBody",
       R"({"clips": [{"asset_id": "a", "start_sec": 0, "extra": )" + numbers(400) + "}]}"},
      // Long texts past their field's limit, or where nothing reads them, are read only in
      // part; those a field takes whole are read whole.
      {"a long label", "ExportBody",
       R"({"clips": [{"asset_id": "a", "start_sec": 0, "label": ")" + std::string(5000, 'l') + R"("}]})"},
      {"a long label of wide characters", "ResolvePicksBody",
       R"({"clips": [{"asset_id": "a", "start_sec": 0, "label": ")" + wide(1200) + R"("}]})"},
      {"a long label of escapes", "ExportBody",
       R"({"clips": [{"asset_id": "a", "start_sec": 0, "label": ")" + escapes(2000) + R"("}]})"},
      {"long labels in many clips, one bad", "ExportBody",
       R"({"clips": [)" + long_label + "," + long_label + R"(, {"start_sec": -1}, )" + long_label + "]}"},
      {"a long name", "ExportBody", R"({"clips": )" + many(clip, 1) + R"(, "name": ")" + std::string(5000, 'n') + "\"}"},
      {"a long name that is mostly blanks", "CharacterUpdate",
       R"({"name": ")" + std::string(3000, ' ') + "Kira" + std::string(3000, ' ') + "\"}"},
      {"a long name of blanks and escapes past its limit", "CharacterUpdate",
       R"({"name": ")" + std::string(3000, ' ') + escapes(81) + std::string(3000, ' ') + "\"}"},
      {"a long name, blanks after", "CharacterUpdate", R"({"name": ")" + std::string(80, 'k') + std::string(6000, ' ') + "\"}"},
      {"a long text of a choice", "ExportBody",
       R"({"clips": )" + many(clip, 1) + R"(, "format": ")" + std::string(5000, 'x') + "\"}"},
      {"a long text where a list belongs", "AddMedia", R"({"paths": ")" + std::string(5000, 'p') + "\"}"},
      {"a long key", "RemoveFile", R"({")" + std::string(5000, 'k') + R"(": 1, "path": "/x"})"},
      {"a long key beside a missing field", "RemoveFile", R"({")" + std::string(5000, 'k') + R"(": 1})"},
      {"a long path, which has no limit", "RemoveFile", R"({"path": "/)" + std::string(5000, 'p') + "\"}"},
      {"a long picture within its limit", "ImageSearchBody", R"({"image": ")" + std::string(9000, 'A') + "\"}"},
      {"a long text in a list of texts without a limit", "AddMedia", R"({"paths": ["/)" + std::string(5000, 'p') + "\"]}"},
      {"a long text in a list item past the list's limit", "PickShowBody",
       R"({"anilist_id": 1, "title": "T", "other_titles": )" + many("\"" + std::string(5000, 'o') + "\"", 51) + "}"},
  };
  for (const auto& c : cases) {
    const Record& record = body_record(c.record);
    EXPECT_EQ(outcome(record, body_request(c.body)), whole_document_outcome(record, c.body)) << c.name;
  }
}

// A text past its field's limit is refused for it as it is read: only its start is kept, for the
// error entry, however long it is, where a text its field takes whole is kept whole. What the
// reading keeps is what it counts against the body budget.
TEST(Schemas, ATextPastItsLimitIsReadOnlyInPart) {
  const std::string big(4u << 20, 'x');
  const std::string clip_with = R"({"clips": [{"asset_id": "a", "start_sec": 0, "label": ")";
  struct Case {
    const char* name;
    const char* record;
    std::string body;
    json loc;         // where the one refusal is; null for a body that passes
    bool kept_whole;  // the long text is kept, and counted, whole
  };
  const std::vector<Case> cases = {
      {"a clip's label", "ExportBody", clip_with + big + R"("}]})", json::array({"body", "clips", 0, "label"}), false},
      {"a pick's label", "ResolvePicksBody", clip_with + big + R"("}]})", json::array({"body", "clips", 0, "label"}),
       false},
      {"an export's name", "ExportBody", R"({"clips": [{"asset_id": "a", "start_sec": 0}], "name": ")" + big + "\"}",
       json::array({"body", "name"}), false},
      {"a verdict's key", "FeedbackBody", R"({"search_id": "s", "verdict": "used", "key": ")" + big + "\"}",
       json::array({"body", "key"}), false},
      {"a format", "ExportBody", R"({"clips": [{"asset_id": "a", "start_sec": 0}], "format": ")" + big + "\"}",
       json::array({"body", "format"}), false},
      {"a member's name", "RemoveFile", R"({"path": "/x", ")" + big + R"(": 1})", nullptr, false},
      {"a path, without a limit", "RemoveFile", R"({"path": "/)" + big + "\"}", nullptr, true},
  };
  for (const auto& c : cases) {
    size_t charged = 0;
    Request r = body_request(c.body);
    r.charge_body_memory = [&](size_t bytes) { charged += bytes; };
    json got = outcome(body_record(c.record), r);
    if (c.loc.is_null()) {
      EXPECT_FALSE(got.contains("status")) << c.name << ": " << got.dump().substr(0, 300);
    } else {
      ASSERT_EQ(got["status"], 422) << c.name;
      ASSERT_EQ(got["detail"].size(), 1u) << c.name << ": " << got.dump().substr(0, 300);
      EXPECT_EQ(got["detail"][0]["loc"], c.loc) << c.name;
      EXPECT_EQ(got["detail"][0]["input"], big.substr(0, 4096) + "...") << c.name;
    }
    if (c.kept_whole)
      EXPECT_GT(charged, big.size()) << c.name;
    else
      EXPECT_LT(charged, 64u * 1024) << c.name << ": " << charged << " bytes kept of a " << big.size() << "-byte text";
  }
}

// A body that is not well-formed JSON after a text read only in part is refused at the place
// the whole body gives, on its line and column.
TEST(Schemas, MalformedJsonAfterATextReadInPartIsLocatedInTheBody) {
  const std::string label = std::string(6000, 'l');
  const std::string bodies[] = {
      R"({"clips": [{"asset_id": "a", "start_sec": 0, "label": ")" + label + R"("}], "name": x})",
      R"({"clips": [{"asset_id": "a", "start_sec": 0, "label": ")" + label + R"("} "format": "edl"})",
      R"({"clips": [{"asset_id": "a", "start_sec": 0, "label": ")" + label + R"(", "label": ")" + label + R"("}],)",
      "{\n  \"clips\": [{\"asset_id\": \"a\", \"label\": \"" + label + "\"}],\n  \"name\": \"" + label + "\" x}",
  };
  for (const auto& body : bodies) {
    size_t expected = 0;
    std::string message;
    try {
      json whole = json::parse(body);
      ADD_FAILURE() << "well-formed: " << whole.dump().substr(0, 40);
    } catch (const json::parse_error& e) {
      expected = e.byte - 1;
      message = e.what();
    }
    json got = outcome(body_record("ExportBody"), body_request(body));
    ASSERT_EQ(got["status"], 422) << body.substr(body.size() - 40);
    EXPECT_EQ(got["detail"][0]["type"], "json_invalid");
    EXPECT_EQ(got["detail"][0]["loc"], json::array({"body", expected})) << body.substr(body.size() - 40);
    // The message names the line and column of the body; what it quotes as last read is what
    // the parser was given, the start of a text passed over.
    const std::string said = got["detail"][0]["ctx"]["error"];
    EXPECT_EQ(said.substr(0, said.find("; last read")), message.substr(0, message.find("; last read")));
  }
}

// A key sent twice keeps its last value in what the route gets and in what a refusal shows,
// however large the earlier value was.
TEST(Schemas, ARepeatedKeyKeepsItsLastValue) {
  const std::string clip = R"({"asset_id": "a", "start_sec": 0, "end_sec": 1})";
  const std::string large_clip = R"({"asset_id": "a", "start_sec": 0, "x": ")" + std::string(5000, 'x') + "\"}";
  for (const char* record : {"ExportBody", "ResolvePicksBody"}) {
    json got = check(record, R"({"clips": )" + many(clip, 1001) + R"(, "clips": )" + many(clip, 1) + "}");
    ASSERT_FALSE(refused(got)) << record << ": " << got.dump().substr(0, 300);
    EXPECT_EQ(got["clips"].size(), 1u) << record;
    json entry = check(record, R"({"clips": )" + many(clip, 1) + R"(, "clips": )" + many(clip, 1001) + "}")["refused"][0];
    EXPECT_EQ(entry["msg"], "List should have at most 1000 items after validation, not 1001") << record;
  }
  // Twenty clips without their file after twenty large ones: each entry shows its own clip.
  json entries = check("ExportBody", R"({"clips": )" + many(large_clip, 20) + R"(, "clips": )" +
                                         many(R"({"start_sec": 0})", 20) + "}")["refused"];
  ASSERT_EQ(entries.size(), 20u);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["loc"], json::array({"body", "clips", i, "asset_id"}));
    EXPECT_EQ(entries[i]["input"], json::parse(R"({"start_sec": 0})")) << i;
  }
  // The body shown for a missing field holds the last value of an undeclared key, in the place
  // of its first.
  const std::string large_text = "\"" + std::string(5000, 'p') + "\"";
  const struct {
    std::string body;
    const char* shown;
  } shown[] = {
      {R"({"pad": )" + many("0", 300) + R"(, "pad": 1})", R"({"pad":1})"},
      {R"({"pad": 1, "pad": )" + many("0", 300) + "}", R"x("(too large to show)")x"},
      {R"({"pad": )" + large_text + R"(, "z": [1, 2], "pad": 2})", R"({"pad":2,"z":[1,2]})"},
      {R"({"pad": [1], "z": 0, "pad": )" + large_text + "}", R"x("(too large to show)")x"},
  };
  for (const auto& c : shown) {
    json entry = check("ExportBody", c.body)["refused"][0];
    EXPECT_EQ(entry["type"], "missing") << c.shown;
    EXPECT_EQ(entry["input"].dump(), c.shown);
  }
}

// What the record keeps of a body is counted against the server's body budget as it grows,
// and stays a small multiple of the body's size whatever its shape; a refusal of the budget
// ends the reading with its answer.
TEST(Schemas, ReadingABodyIsCountedAndStaysSmall) {
  const std::string clip = R"({"asset_id": "a1b2", "start_sec": 1.5, "end_sec": 3, "label": ""})";
  struct Case {
    const char* name;
    const char* record;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"200,000 clips", "ExportBody", R"({"clips": )" + many(clip, 200000) + "}"},
      {"megabytes of undeclared numbers", "ExportBody", R"({"pad": )" + many("0", 2000000) + "}"},
      {"a picture as text", "ImageSearchBody", R"({"image": ")" + std::string(8u << 20, 'A') + "\"}"},
  };
  for (const auto& c : cases) {
    size_t charged = 0;
    Request r = body_request(c.body);
    r.charge_body_memory = [&](size_t bytes) { charged += bytes; };
    (void)outcome(body_record(c.record), r);
    EXPECT_GT(charged, 0u) << c.name;
    EXPECT_LT(charged, 3 * c.body.size()) << c.name << ": " << charged << " bytes for a body of " << c.body.size();
  }
  // A budget with no room left ends the reading with its refusal.
  Request r = body_request(cases[0].body);
  r.charge_body_memory = [](size_t) { throw HttpError(503, "no room"); };
  EXPECT_EQ(outcome(body_record("ExportBody"), r), (json{{"status", 503}, {"detail", "no room"}}));
}
