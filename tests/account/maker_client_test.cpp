/*
 * Sends requests through call to a loopback server and checks how each outcome reaches the caller.
 * A success returns the parsed JSON, a 4xx status throws ServerRefused with the server's error
 * record, and a missing address, a 5xx status, a broken connection or an unreadable success throws
 * AccountUnavailable. The requests the server recorded show what was really sent, down to the
 * exact text of the body.
 */
#include "reelkit/account/maker_client.h"

#include <gtest/gtest.h>

#include "reelkit/util/text.h"
#include "tests/account/maker_stand_in.h"

namespace reelkit::account {
namespace {

using reelkit::testing::MakerStandIn;

bool looks_like_uuid4(const std::string& s) {
  // The fixed 4 is the UUID version and [89ab] its variant, so an id that merely has the right
  // length fails. The pattern is static and therefore compiled only once.
  static const util::Regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return re.fullmatch(s).has_value();
}

TEST(MakerClient, NoAddressSendsNothing) {
  try {
    call("", "/report", json{{"a", 1}});
    // FAIL returns from the test and throws nothing, so the catch below cannot swallow it.
    FAIL();
  } catch (const AccountUnavailable& e) {
    EXPECT_STREQ(e.what(), "this isn't available yet: it opens with the shop");
    EXPECT_EQ(e.kind(), ErrorKind::unavailable);
  }
}

TEST(MakerClient, PostsJsonWithItsOwnUserAgentAndARequestId) {
  MakerStandIn server;
  server.answer(200, R"({"issue": 42})");
  json body = {{"text", "caf\u00e9"}, {"n", 1}};
  // Slashes at the end of the address are dropped before the path is added, so the server sees
  // /report and not ////report.
  json answer = call(server.url() + "///", "/report", body);
  EXPECT_EQ(answer, json({{"issue", 42}}));
  EXPECT_FALSE(body.contains("request_id"));  // the caller's object is left alone
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/report");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].user_agent, user_agent());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(user_agent().rfind("Tavelin/0.5.0 (", 0), 0u);
  json sent = json::parse(got[0].body);
  ASSERT_EQ(sent.size(), 3u);
  // Members keep the caller's order and the new id goes last, which the exact body text below
  // relies on.
  EXPECT_EQ(sent.items().begin().key(), "text");
  std::string id = sent["request_id"];
  EXPECT_TRUE(looks_like_uuid4(id)) << id;
  EXPECT_EQ(got[0].body, "{\"text\": \"caf\\u00e9\", \"n\": 1, \"request_id\": \"" + id + "\"}");
}

TEST(MakerClient, RequestIdKeptOrRenewed) {
  MakerStandIn server;
  // Each body has request_id first, so the first key sent tells whether a renewed id took the old
  // one's place or was moved to the end.
  struct Case {
    const char* name;
    json body;
    bool kept;
  } cases[] = {
      {"kept in its place", json{{"request_id", "abc"}, {"x", 1}}, true},
      {"empty text renewed", json{{"request_id", ""}, {"x", 1}}, false},
      {"null renewed", json{{"request_id", nullptr}, {"x", 1}}, false},
  };
  for (const auto& c : cases) {
    call(server.url(), "/feedback", c.body);
    json sent = server.last_json();
    EXPECT_EQ(sent.items().begin().key(), "request_id") << c.name;  // its place is kept
    if (c.kept)
      EXPECT_EQ(sent["request_id"], "abc") << c.name;
    else
      EXPECT_TRUE(looks_like_uuid4(sent["request_id"].get<std::string>())) << c.name << " " << util::py_dumps(sent);
  }
  // A retried action carries the same id both times.
  call(server.url(), "/report", json{{"request_id", "retry-1"}});
  call(server.url(), "/report", json{{"request_id", "retry-1"}});
  auto got = server.received();
  // The loop above has already sent three requests, so the two retries are picked from the end of
  // the list.
  EXPECT_EQ(json::parse(got[got.size() - 1].body)["request_id"], json::parse(got[got.size() - 2].body)["request_id"]);
}

TEST(MakerClient, AnswersAndRefusals) {
  MakerStandIn server;
  // The text shown is the error's message, else its code, else "refused (status)". An error that
  // is plain text or a number is wrapped as a message, so 7 becomes {"message": "7"}, and a body
  // with no usable error gives an empty record. Unknown members such as "extra" are kept.
  struct Case {
    const char* name;
    int status;
    std::string body;
    int refused;  // 0: no refusal expected
    const char* text;
    const char* code;   // JSON
    const char* error;  // JSON
  } cases[] = {
      {"404 with error record", 404, R"({"error": {"code": "gone", "message": "No such thing", "extra": 1}})", 404,
       "No such thing", R"("gone")", R"({"code": "gone", "message": "No such thing", "extra": 1})"},
      {"400 not JSON", 400, "<html>bad</html>", 400, "refused (400)", "null", "{}"},
      {"409 text error", 409, R"({"error": "already there"})", 409, "already there", "null",
       R"({"message": "already there"})"},
      {"429 code only", 429, R"({"error": {"code": "slow_down"}})", 429, "slow_down", R"("slow_down")",
       R"({"code": "slow_down"})"},
      {"422 empty error", 422, R"({"error": {}})", 422, "refused (422)", "null", "{}"},
      {"403 number error", 403, R"({"error": 7})", 403, "7", "null", R"({"message": "7"})"},
      {"401 array body", 401, R"([1, 2])", 401, "refused (401)", "null", "{}"},
  };
  for (const auto& c : cases) {
    server.answer(c.status, c.body);
    try {
      call(server.url(), "/report", json::object());
      ADD_FAILURE() << c.name;
    } catch (const ServerRefused& e) {
      EXPECT_EQ(e.status, c.refused) << c.name;
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
      // Compared as JSON text, which keeps a missing code, null, apart from a code that is the
      // word "null".
      EXPECT_EQ(util::py_dumps(e.code), c.code) << c.name;
      EXPECT_EQ(util::py_dumps(e.error), c.error) << c.name;
    }
  }
  // An empty body counts as an empty object on success, with 200 as well as 204.
  server.answer(200, "");
  EXPECT_EQ(call(server.url(), "/report", json::object()), json::object());
  server.answer(204, "");
  EXPECT_EQ(call(server.url(), "/report", json::object()), json::object());
}

TEST(MakerClient, ServerFailuresAreUnavailable) {
  MakerStandIn server;
  // The server's message ends the text when there is one, otherwise the standard phrase for the
  // status does. Unlike a refusal, a code without a message is not shown.
  struct Case {
    int status;
    std::string body;
    std::string ends_with;
  } cases[] = {
      {503, R"({"error": {"message": "down for upkeep"}})", ": down for upkeep"},
      {503, "", ": Service Unavailable"},
      {500, R"({"error": {"code": "x"}})", ": Internal Server Error"},
  };
  for (const auto& c : cases) {
    server.answer(c.status, c.body);
    try {
      call(server.url(), "/feedback", json::object());
      ADD_FAILURE() << c.status;
    } catch (const AccountUnavailable& e) {
      std::string text = e.what();
      // Checked first, because a text shorter than the ending would make the subtraction below
      // wrap around.
      ASSERT_GE(text.size(), c.ends_with.size());
      EXPECT_EQ(text.substr(text.size() - c.ends_with.size()), c.ends_with) << text;
    }
  }
}

TEST(MakerClient, NoAnswerIsUnavailable) {
  // Nothing listens on the port: refused.
  int port = reelkit::testing::free_port();
  try {
    call("http://127.0.0.1:" + std::to_string(port), "/report", json::object(), 2);
    FAIL();
  } catch (const AccountUnavailable& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The maker's server can't be reached: ", 0), 0u) << e.what();
  }
  MakerStandIn server;
  for (auto mode : {MakerStandIn::Mode::Close, MakerStandIn::Mode::Hang}) {
    server.set_mode(mode);
    // The limit of 1 is shorter than the 1.5 s the server waits in Hang mode, so the client must
    // give up first.
    EXPECT_THROW(call(server.url(), "/report", json::object(), 1), AccountUnavailable);
  }
  // A success whose body is not JSON is no answer either.
  server.answer(200, "not json");
  EXPECT_THROW(call(server.url(), "/report", json::object()), AccountUnavailable);
}

}  // namespace
}  // namespace reelkit::account
