// The dialogue translator: its prompt and context rules, the cleaning of replies, and the
// driving of one call against a scripted server (order, request body, failures).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "reelkit/models/served.h"
#include "reelkit/models/translate.h"
#include "tests/models/scripted_server.h"
#include "tests/support/threads.h"

namespace reelkit::models::translate {
namespace {

using json = nlohmann::json;
using test::Call;
using test::ScriptedFactory;

TEST(Translate, SystemMessageNamesTheLanguageOrTheCode) {
  EXPECT_EQ(prompt("en"),
            "You translate one line of dialogue into natural spoken English. The user message has the lines before "
            "it, THE LINE, and the line after it. Translate only THE LINE. Reply with its English translation only, "
            "nothing else.");
  EXPECT_NE(prompt("xx").find("natural spoken xx. "), std::string::npos);
  EXPECT_NE(prompt("xx").find("Reply with its xx translation only"), std::string::npos);
}

TEST(Translate, ContextLinesAroundEachLine) {
  std::vector<std::string> lines = {"one", "two", "three", "four"};
  struct Case {
    std::vector<std::string> lines;
    size_t i;
    std::string expected;
  };
  std::vector<Case> cases = {
      {{"only"}, 0, "Before:\n(none)\n\nTHE LINE:\nonly\n\nAfter:\n(none)"},
      {lines, 0, "Before:\n(none)\n\nTHE LINE:\none\n\nAfter:\ntwo"},
      {lines, 1, "Before:\none\n\nTHE LINE:\ntwo\n\nAfter:\nthree"},
      {lines, 3, "Before:\ntwo\nthree\n\nTHE LINE:\nfour\n\nAfter:\n(none)"},
      // An empty neighbour alone is "(none)"; two empty neighbours joined stay a line break.
      {{"", "x", ""}, 1, "Before:\n(none)\n\nTHE LINE:\nx\n\nAfter:\n(none)"},
      {{"", "", "x"}, 2, "Before:\n\n\n\nTHE LINE:\nx\n\nAfter:\n(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_context(c.lines, c.i), c.expected) << c.i;
}

TEST(Translate, RepliesCleanToTheLineAloneAndFlattenForSearch) {
  struct Case {
    std::string reply, line, searched;
  };
  std::vector<Case> cases = {
      {"\n>>> \"I'll be back.\"", "I'll be back.", ">>> \"I'll be back.\""},
      {"First line.\nSecond line.", "First line.", "First line. Second line."},
      {"\"He said \"stop\"\"", "He said \"stop", "\"He said \"stop\"\""},
      {"'single' \xe2\x80\x9ctypographic\xe2\x80\x9d", "'single' \xe2\x80\x9ctypographic\xe2\x80\x9d",
       "'single' \xe2\x80\x9ctypographic\xe2\x80\x9d"},
      {"  \n\t \n", "", ""},
      {"a\r\nb\xe2\x80\xa8" "c", "a", "a b c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_reply(c.reply), c.line) << c.reply;
    EXPECT_EQ(flatten(c.reply), c.searched) << c.reply;
  }
}

TEST(Translate, EmptyListSendsNothing) {
  ScriptedFactory f;
  Translator t("/models", 2.0, true, 300, f.fn());
  EXPECT_TRUE(t.translate({}, "en").empty());
  EXPECT_TRUE(f.server->calls().empty());
}

TEST(Translate, OneRequestPerLineResultsInOrderWhateverFinishesFirst) {
  ScriptedFactory f;
  f.server->answer([](const Call& c) {
    std::string user = c.body->at("messages")[1].at("content");
    std::string line = user.substr(user.find("THE LINE:\n") + 10);
    line = line.substr(0, line.find('\n'));
    // Earlier lines answer later.
    std::this_thread::sleep_for(std::chrono::milliseconds(line == "l0" ? 60 : 0));
    return json{{"choices", {json{{"message", json{{"content", "T(" + line + ")\nextra"}}}}}}};
  });
  Translator t("/models", 2.0, true, 300, f.fn());
  std::vector<std::string> lines;
  for (int i = 0; i < 9; ++i) lines.push_back("l" + std::to_string(i));
  auto out = t.translate(lines, "fr");
  ASSERT_EQ(out.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(out[i].line, "T(l" + std::to_string(i) + ")");
    EXPECT_EQ(out[i].searched, "T(l" + std::to_string(i) + ") extra");
  }
  auto calls = f.server->calls();
  ASSERT_EQ(calls.size(), 9u);
  const json& body = *calls[0].body;
  EXPECT_EQ(calls[0].path, "/v1/chat/completions");
  EXPECT_EQ(calls[0].timeout, 120);
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["max_tokens"], 80);
  EXPECT_EQ(body["chat_template_kwargs"], (json{{"enable_thinking", false}}));
  EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", prompt("fr")}}));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_EQ(f.made.at(0).args, (std::vector<std::string>{"-c", "4096", "--parallel", "4"}));
  EXPECT_EQ(f.made.at(0).name, "translation");
  EXPECT_EQ(f.made.at(0).download_mb, 2381);
}

TEST(Translate, TheFirstFailureEndsTheCallAndLaterLinesAreNotSent) {
  ScriptedFactory f;
  f.server->answer([](const Call& c) -> json {
    std::string user = c.body->at("messages")[1].at("content");
    if (user.find("THE LINE:\nbad") != std::string::npos) throw test::io_error("HTTP 500");
    // An answer takes a moment, as a served model's does: instant ones let the other slots send
    // every later line while the failing one waits for a core on a busy machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return json{{"choices", {json{{"message", json{{"content", "ok"}}}}}}};
  });
  Translator t("/models", 2.0, true, 300, f.fn());
  std::vector<std::string> lines = {"a", "bad"};
  for (int i = 0; i < 200; ++i) lines.push_back("later");
  EXPECT_THROW(t.translate(lines, "en"), LlamaRequestFailed);
  EXPECT_LT(f.server->calls().size(), lines.size());
  f.server->answer([](const Call&) { return json{{"choices", json::array()}}; });
  EXPECT_THROW(t.translate({"x"}, "en"), served::MissingField);
  t.stop();
  EXPECT_EQ(f.server->stops.load(), 1);
}

}  // namespace
}  // namespace reelkit::models::translate

namespace reelkit::models::served {
namespace {

// Requests side by side on fewer threads than asked, when no more can be had: every one is
// sent and counted in order. The threads started before the refused one were left unjoined,
// which ended the process.
TEST(RunInOrder, WithFewerThreadsThanAskedEveryTaskRunsInOrder) {
  const int status = reelkit::testing::in_child_with_threads(1, [] {
    std::vector<int> ran(5, 0);
    std::vector<size_t> counted;
    run_in_order(
        5, 3, "side", [&](size_t i) { ++ran[i]; }, [&](size_t n) { counted.push_back(n); });
    return ran == std::vector<int>(5, 1) && counted == std::vector<size_t>{1, 2, 3, 4, 5} ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "134: the process ended";
}

}  // namespace
}  // namespace reelkit::models::served
