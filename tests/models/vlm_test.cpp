// The shot recorder and the moment describer: slot rules, server arguments, prompts, the
// cleaning of answers, and the parallel run (order, progress, lost shots, a stopping error).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "reelkit/models/moments.h"
#include "reelkit/models/served.h"
#include "reelkit/models/vlm.h"
#include "reelkit/util/crypto.h"
#include "tests/models/scripted_server.h"
#include "tests/models/support.h"

namespace reelkit::models {
namespace {

using json = nlohmann::json;
using test::Call;
using test::ScriptedFactory;

// The least a chat answer needs for its text to be read: one choice with a message and its
// content.
json reply(const std::string& text) { return json{{"choices", {json{{"message", json{{"content", text}}}}}}}; }

// Unknown memory and 0 are treated alike and give 4 slots. Known sizes step at 6000 and 8000: 1 to
// 5999 gives 3, 6000 to 7999 gives 4, and 8000 upwards gives 6.
TEST(ShotRecorder, SlotsAndServerArguments) {
  struct Case {
    std::optional<int64_t> vram;
    int slots;
  };
  std::vector<Case> cases = {{std::nullopt, 4}, {0, 4}, {8000, 6}, {7999, 4}, {6000, 4}, {5999, 3}, {1, 3}};
  for (const auto& c : cases) EXPECT_EQ(vlm::slots_for_vram(c.vram), c.slots) << c.vram.value_or(-1);
  ScriptedFactory f;
  vlm::ShotRecorder cpu("/m", 2.0, false, 12000, 300, f.fn());
  vlm::ShotRecorder gpu("/m", 2.0, true, 12000, 300, f.fn());
  // Without the GPU the 12000 of video memory is not looked at and the count is 2. The context
  // grows with the slots at 2560 each: 2 * 2560 = 5120 and 6 * 2560 = 15360.
  EXPECT_EQ(cpu.slots(), 2);
  EXPECT_EQ(f.made[0].args, (std::vector<std::string>{"-c", "5120", "--parallel", "2", "-fa", "on"}));
  EXPECT_EQ(f.made[1].args, (std::vector<std::string>{"-c", "15360", "--parallel", "6", "-fa", "on"}));
  EXPECT_EQ(f.made[1].name, "shot records");
  EXPECT_EQ(f.made[1].download_mb, 2700);
  EXPECT_EQ(f.made[1].model, vlm::MODEL);
}

// Each line loses one leading bullet and its label, has its trailing dots reduced to one, and is
// joined to the others with a space. A line without a label is kept as it is. Only the text label
// is dropped for saying there is nothing, so "Mood: none" stays as "none.". A double dash is not
// taken as a bullet, and the label behind it then stays too.
TEST(ShotRecorder, RecordsCleanToPlainSentences) {
  struct Case {
    std::string answer, record;
  };
  std::vector<Case> cases = {
      {"- Who: A girl in a red coat.\n- Action: She waves...\n- Setting: A snowy street at night\n- Mood: cheerful\n"
       "- Camera: Medium shot, eye level\n- Colours: red and white\n- Text: none",
       "A girl in a red coat. She waves. A snowy street at night. cheerful. Medium shot, eye level. red and white."},
      {"TEXT: No text visible.", ""},
      {"Text: None.", ""},
      {"Text: EXIT sign above a door", "EXIT sign above a door."},
      {"Mood: none", "none."},
      {"-- Who: a man", "-- Who: a man."},
      {"* Who: a man", "a man."},
      {"\n  \n\r\nText: none\n", ""},
      {"Colors: grey\r\nno label here", "grey. no label here."},
  };
  for (const auto& c : cases) EXPECT_EQ(vlm::clean_record(c.answer), c.record) << c.answer;
}

TEST(ShotRecorder, OneRecordRequest) {
  ScriptedFactory f;
  f.server->answer([](const Call&) { return reply("Who: Anna."); });
  vlm::ShotRecorder r("/m", 2.0, true, std::nullopt, 300, f.fn());
  EXPECT_EQ(r.record({"jpeg1", "jpeg2"}, {"Anna", "Tom"}), "Anna.");
  // No frames and no names is still a valid request; its body is checked at the end through
  // calls[1].
  EXPECT_EQ(r.record({}, {}), "Anna.");
  auto calls = f.server->calls();
  ASSERT_EQ(calls.size(), 2u);
  const json& body = *calls[0].body;
  EXPECT_EQ(calls[0].path, "/v1/chat/completions");
  EXPECT_EQ(calls[0].timeout, 300);
  EXPECT_EQ(body["max_tokens"], 140);
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["frequency_penalty"], 0.3);
  ASSERT_EQ(body["messages"].size(), 1u);
  const json& content = body["messages"][0]["content"];
  EXPECT_EQ(body["messages"][0]["role"], "user");
  // Two pictures and then the text, so the text part comes last, at index 2.
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0], (json{{"type", "image_url"},
                              {"image_url", {{"url", "data:image/jpeg;base64," + util::base64_encode("jpeg1")}}}}));
  std::string text = content[2]["text"];
  // Compares the part before the instructions, up to the first "Write", where the recognised names
  // are listed.
  EXPECT_EQ(text.substr(0, text.find("Write")),
            "These images are frames from one shot of a video, in time order.\nCharacters recognised in it: Anna, "
            "Tom.\n");
  EXPECT_EQ(text.substr(text.rfind('\n') + 1),
            "Use the given names; describe anyone else by appearance, never guess names.");
  const json& bare = calls[1].body->at("messages")[0]["content"];
  ASSERT_EQ(bare.size(), 1u);  // no frames: the text part alone
  EXPECT_NE(bare[0]["text"].get<std::string>().find("\nNo characters were recognised by name.\n"), std::string::npos);
}

// The sizes sit around the reporting step: 0 and 24 report nothing, 25 reports once, and 60
// reports 25 and 50 with no closing report for the last ten.
TEST(ShotRecorder, RecordAllKeepsOrderLosesOnlyFailedShotsAndReportsEveryTwentyFifth) {
  for (size_t n : {size_t(0), size_t(24), size_t(25), size_t(60)}) {
    ScriptedFactory f;
    f.server->answer([](const Call& c) -> json {
      // Requests may arrive in any order, so the answer is chosen by the name in the prompt and
      // not by a counter. The text part is the last one, and "in it: " is 7 characters long, so
      // "in it: s3." yields "s3".
      std::string text = c.body->at("messages")[0]["content"].back()["text"];
      std::string who = text.substr(text.find("in it: ") + 7);
      who = who.substr(0, who.find('.'));
      // A failed request costs only its own shot: the entry stays empty, the others keep their
      // places, and one line is logged.
      if (who == "s3") throw LlamaRequestFailed("timed out", std::nullopt, true);
      return reply("Who: " + who);
    });
    vlm::ShotRecorder r("/m", 2.0, true, std::nullopt, 300, f.fn());
    std::vector<vlm::Shot> shots;
    // No frames, and a unique name that serves as the shot's tag in both the prompt and the
    // record.
    for (size_t i = 0; i < n; ++i) shots.push_back({{}, {"s" + std::to_string(i)}});
    std::vector<size_t> progress;
    std::atomic<int> checkpoints{0};
    test::LogCapture logs("reelkit.providers.vlm");
    // The checkpoint counter is atomic, but the progress list has no lock, so the test counts on
    // progress calls not overlapping.
    auto out = r.record_all(shots, [&] { ++checkpoints; }, [&](size_t k) { progress.push_back(k); });
    ASSERT_EQ(out.size(), n);
    for (size_t i = 0; i < n; ++i) {
      if (i == 3) {
        EXPECT_FALSE(out[i].has_value());
      } else {
        EXPECT_EQ(out[i], "s" + std::to_string(i) + ".");
      }
    }
    // The checkpoint runs once per shot, the failed one included.
    EXPECT_EQ(checkpoints.load(), int(n));
    std::vector<size_t> expected;
    for (size_t k = 25; k <= n; k += 25) expected.push_back(k);
    EXPECT_EQ(progress, expected) << n;
    // Shot s3 exists only when there are more than three shots, so the empty run logs nothing.
    EXPECT_EQ(logs.count("shot record failed: timed out"), n > 3 ? 1u : 0u);
  }
}

// Only a failed request is turned into a lost shot. Other errors, whether thrown by the checkpoint
// or caused by an answer without its fields, leave record_all and end the run.
TEST(ShotRecorder, AnErrorThatIsNotInputOutputStopsTheRun) {
  ScriptedFactory f;
  f.server->answer([](const Call&) { return reply("Who: x"); });
  vlm::ShotRecorder r("/m", 2.0, true, std::nullopt, 300, f.fn());
  std::vector<vlm::Shot> shots(200);
  std::atomic<int> seen{0};
  auto cancel = [&] {
    // The count equals 5 for exactly one call, so one checkpoint throws even if several run at the
    // same time.
    if (++seen == 5) throw std::runtime_error("cancelled");
  };
  EXPECT_THROW(r.record_all(shots, cancel), std::runtime_error);
  // How many requests went out before the stop depends on timing, so the test asks only that the
  // 200 were not all sent.
  EXPECT_LT(f.server->calls().size(), 200u);
  f.server->answer([](const Call&) { return json{{"nothing", 1}}; });
  // The same recorder is used again after the stopped run, this time without callbacks.
  EXPECT_THROW(r.record_all(shots), served::MissingField);
}

// Any known memory above 0 gives 2 slots; unknown or 0 gives 1, as does running without the GPU,
// where the 8000 is ignored. The context is 3072 per slot, so two slots need 6144.
TEST(MomentDescriber, SlotsAndServerArguments) {
  struct Case {
    std::optional<int64_t> vram;
    int slots;
  };
  std::vector<Case> cases = {{std::nullopt, 1}, {0, 1}, {1, 2}, {4000, 2}, {24000, 2}};
  for (const auto& c : cases) EXPECT_EQ(moments::slots_for_vram(c.vram), c.slots);
  ScriptedFactory f;
  moments::MomentDescriber cpu("/m", 2.0, false, 8000, 300, f.fn());
  moments::MomentDescriber gpu("/m", 2.0, true, 8000, 300, f.fn());
  EXPECT_EQ(cpu.slots(), 1);
  EXPECT_EQ(f.made[0].args, (std::vector<std::string>{"-c", "3072", "--parallel", "1", "-fa", "on"}));
  EXPECT_EQ(f.made[1].args, (std::vector<std::string>{"-c", "6144", "--parallel", "2", "-fa", "on"}));
  EXPECT_EQ(f.made[1].name, "moment descriptions");
  EXPECT_EQ(f.made[1].download_mb, 4885);
}

TEST(MomentDescriber, PromptWhoLineAndDialogue) {
  std::string p = moments::moment_prompt(4, {}, {"Anna", "Tom"});
  // The opening part ends at the first blank line. With no dialogue lines, "(no dialogue)" stands
  // in their place, so the heading is not left bare.
  EXPECT_EQ(p.substr(0, p.find("\n\n")),
            "These are 4 frames, in order, from a moment of an anime video, followed by what is said in it.\n"
            "Recognised on screen: Anna, Tom.\nDialogue:\n(no dialogue)");
  // A list holding one empty line counts as no dialogue, the same as an empty list.
  EXPECT_NE(moments::moment_prompt(1, {""}, {}).find("\nNobody was recognised by name.\nDialogue:\n(no dialogue)\n"),
            std::string::npos);
  std::string said = moments::moment_prompt(1, {"hi", "there"}, {});
  EXPECT_NE(said.find("Dialogue:\nhi\nthere\n\nDescribe"), std::string::npos);
  std::string longer = moments::moment_prompt(1, {std::string(3000, 'x')}, {});
  // Dialogue is cut at 2500 characters. The heading before the run and the blank line after it pin
  // the length: 2499 or 2501 letters would not match.
  EXPECT_NE(longer.find("Dialogue:\n" + std::string(2500, 'x') + "\n\n"), std::string::npos);
  EXPECT_EQ(p.substr(p.rfind('\n') + 1), "Look: notable colours, lighting and framing.");
  // The prompt offers "none" as an answer, and moments::clean drops a line that says only that,
  // with or without quotes.
  EXPECT_NE(p.find("an apology), or \"none\".\n"), std::string::npos);
}

// Unlike the shot records, a bare "none" is dropped under the mood label too. It has to be the
// whole value: "none of the colours stand out" is a description and stays. Labels match in either
// case, as "- people:" shows.
TEST(MomentDescriber, DescriptionsClean) {
  struct Case {
    std::string answer, clean;
  };
  std::vector<Case> cases = {
      {"People: A tall boy in a black coat.\nAction: He shouts at a girl...\nSetting: A rooftop\nMood: tense\n"
       "Dialogue themes: none\nLook: dark blue, low light",
       "A tall boy in a black coat. He shouts at a girl. A rooftop. tense. dark blue, low light."},
      {"Mood: None.", ""},
      {"Dialogue themes: \"none\"", ""},
      {"Look: none of the colours stand out", "none of the colours stand out."},
      {"- people: two cats", "two cats."},
  };
  for (const auto& c : cases) EXPECT_EQ(moments::clean(c.answer), c.clean) << c.answer;
}

// Progress comes at each full ten: 9 moments report nothing, 10 report once, and 25 report 10 and
// 20.
TEST(MomentDescriber, DescribeAllBodyAndProgressEveryTenth) {
  for (size_t n : {size_t(9), size_t(10), size_t(25)}) {
    ScriptedFactory f;
    f.server->answer([](const Call&) { return reply("Action: runs"); });
    moments::MomentDescriber d("/m", 2.0, true, 8000, 300, f.fn());
    std::vector<moments::Moment> ms(n, moments::Moment{{"j"}, {"line"}, {}});
    std::vector<size_t> progress;
    // The empty second argument means there is no checkpoint to call, and the run goes on without
    // one.
    auto out = d.describe_all(ms, {}, [&](size_t k) { progress.push_back(k); });
    ASSERT_EQ(out.size(), n);
    EXPECT_EQ(out.back(), "runs.");
    std::vector<size_t> expected;
    for (size_t k = 10; k <= n; k += 10) expected.push_back(k);
    EXPECT_EQ(progress, expected);
    const json body = *f.server->calls().at(0).body;
    EXPECT_EQ(body["max_tokens"], 300);
    EXPECT_EQ(body["repeat_penalty"], 1.1);
    EXPECT_EQ(body["dry_multiplier"], 0.8);
    EXPECT_EQ(body["dry_base"], 1.75);
    EXPECT_EQ(body["dry_allowed_length"], 3);
    // Repetition is held down by repeat_penalty and the dry_ settings here, while the shot
    // recorder sends frequency_penalty; the two request bodies are not interchangeable.
    EXPECT_FALSE(body.contains("frequency_penalty"));
    // Twice the 300 that a shot record gets.
    EXPECT_EQ(f.server->calls().at(0).timeout, 600);
  }
}

}  // namespace
}  // namespace reelkit::models
