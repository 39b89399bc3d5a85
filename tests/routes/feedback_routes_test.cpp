/*
 * Sends requests to the beta feedback routes and checks each reply against what ends up in
 * feedback.json. Tests reach that file through account::FeedbackState, both to plant a starting
 * state and to see what a route stored. The remote server is played by `maker`, which is given its
 * next answer before a route is called and afterwards shows the request it got. Steps within a
 * test build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include "reelkit/account/account.h"
#include "tests/routes/route_fixture.h"

namespace reelkit::testing {
namespace {

class FeedbackRoutes : public ::testing::Test, public RouteFixture {
 protected:
  std::filesystem::path file() const { return state.settings.data_dir / "feedback.json"; }
  // Builds a new object for each use, so a test keeps none of its own across route calls.
  account::FeedbackState feedback() const { return account::FeedbackState(file()); }
};

TEST_F(FeedbackRoutes, FreshInstallDefaultsAndTheFirstQuestion) {
  auto fresh = call("GET", "/api/beta-feedback");
  EXPECT_EQ(fresh.status, 200);
  // Compared as text, so key order, spacing and the explicit nulls are all part of the contract.
  EXPECT_EQ(fresh.body,
            R"({"help_improve":true,"share_queries":false,"never_ask":false,"beta":true,"last_report":null,"last_sent_at":null})");
  // Must come before the first ask below, which stores first_seen; reading the defaults alone
  // writes no file.
  EXPECT_FALSE(std::filesystem::exists(file()));

  auto ask = call("GET", "/api/beta-feedback/ask?question=found_it");
  EXPECT_EQ(ask.body, R"({"ask":false})");
  EXPECT_TRUE(feedback().load()["first_seen"].is_string());
  // An unknown question is a plain no, while leaving the parameter out is a validation error.
  EXPECT_EQ(call("GET", "/api/beta-feedback/ask?question=nonsense").body, R"({"ask":false})");
  auto missing = call("GET", "/api/beta-feedback/ask");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(parsed(missing)["detail"][0]["loc"], json::array({"query", "question"}));

  // After the first hour the question may come.
  feedback().update([](json& d) { d["first_seen"] = account::iso_time(account::now_seconds() - 7200); });
  // Same question as the one refused above: only first_seen has changed, now 7200 seconds (two
  // hours) back.
  EXPECT_EQ(call("GET", "/api/beta-feedback/ask?question=found_it").body, R"({"ask":true})");
}

TEST_F(FeedbackRoutes, ChoicesChangeOnlyWhatIsSent) {
  auto put = call("PUT", "/api/beta-feedback", R"({"share_queries": true})");
  EXPECT_EQ(put.status, 200);
  json answer = parsed(put);
  EXPECT_EQ(answer["share_queries"], true);
  EXPECT_EQ(answer["help_improve"], true);
  json stored = feedback().load();
  EXPECT_EQ(stored["share_queries"], true);
  // The true in the answer is the default filled in for the reply; only the key that was sent is
  // stored.
  EXPECT_FALSE(stored.contains("help_improve"));

  // A null counts as not sent: it is accepted, and no key is stored for it.
  EXPECT_EQ(call("PUT", "/api/beta-feedback", R"({"help_improve": null})").status, 200);
  EXPECT_FALSE(feedback().load().contains("help_improve"));
  EXPECT_EQ(parsed(call("PUT", "/api/beta-feedback", R"({"help_improve": false, "never_ask": true})"))["help_improve"], false);
  EXPECT_EQ(parsed(call("GET", "/api/beta-feedback"))["never_ask"], true);

  // Neither "yes" nor 1 is turned into a boolean, and a body that is no object, or is empty, is
  // refused too.
  for (const char* bad : {R"({"share_queries": "yes"})", R"({"never_ask": 1})", "[]", ""}) {
    json before = feedback().load();
    EXPECT_EQ(call("PUT", "/api/beta-feedback", bad).status, 422) << bad;
    EXPECT_EQ(feedback().load(), before) << bad;
  }
}

TEST_F(FeedbackRoutes, Answers) {
  // A null answer is accepted and noted in ignored_once.
  auto closed = call("POST", "/api/beta-feedback/answer", R"({"question": "first_scan", "answer": null})");
  EXPECT_EQ(closed.status, 204);
  EXPECT_EQ(closed.body, "");
  EXPECT_EQ(feedback().load()["ignored_once"], json::array({"first_scan"}));

  // 1000 characters is the longest text accepted (1001 is refused below), yet only 300 of them are
  // stored.
  json ok = {{"question", "found_it"}, {"answer", "yes"}, {"text", std::string(1000, 't')}};
  EXPECT_EQ(call("POST", "/api/beta-feedback/answer", ok.dump()).status, 204);
  EXPECT_EQ(feedback().load()["answers"][0]["text"].get<std::string>().size(), 300u);

  json before = feedback().load();
  struct Case {
    json body;
    std::string detail;  // "" : the validation layer's list
  } cases[] = {
      {{{"question", "found_it"}, {"answer", "yes"}, {"text", std::string(1001, 't')}}, ""},
      {{{"answer", "yes"}}, ""},
      {{{"question", 3}}, ""},
      {{{"question", "found_it"}, {"answer", "maybe"}}, "unknown question or answer"},
      {{{"question", "nope"}, {"answer", nullptr}}, "unknown question or answer"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/beta-feedback/answer", c.body.dump());
    EXPECT_EQ(r.status, 422) << c.body.dump();
    json detail = parsed(r)["detail"];
    // Wrong shapes yield a list of problems; well-formed but unknown words yield a single string.
    if (c.detail.empty())
      EXPECT_TRUE(detail.is_array()) << r.body;
    else
      EXPECT_EQ(detail, c.detail);
  }
  // One comparison covers all the refused bodies: none of them left a trace.
  EXPECT_EQ(feedback().load(), before);
}

TEST_F(FeedbackRoutes, PreviewIsTodaysReport) {
  feedback().update([](json& d) {
    account::answered(d, "found_it", "no", "hard to say");
  });
  auto preview = call("GET", "/api/beta-feedback/preview");
  ASSERT_EQ(preview.status, 200) << preview.body;
  json r = parsed(preview);
  EXPECT_EQ(r["day"], account::day_text(account::local_today()));
  EXPECT_EQ(r["app_version"], "0.5.0");
  EXPECT_TRUE(r["counts"].is_object());
  // share_queries is still at its default of false here.
  EXPECT_FALSE(r.contains("queries"));
  EXPECT_TRUE(r["hardware"].contains("windows"));
  // The answer is dated by its UTC day; the preview covers the local date.
  if (account::local_today() == account::utc_today())
    EXPECT_EQ(r["answers"].dump(), R"([{"question":"found_it","answer":"no","text":"hard to say"}])");
  else
    EXPECT_EQ(r["answers"], json::array());
}

TEST_F(FeedbackRoutes, DeletingWhatWasSent) {
  feedback().update([](json& d) { account::mark_sent(d, account::utc_today(), {{"day", "x"}}); });
  maker.answer(409, R"({"error": {"code": "busy"}})");
  auto refused = call("POST", "/api/beta-feedback/delete-sent");
  EXPECT_EQ(refused.status, 409);
  // The server's error has a code but no message, so the code serves as both.
  EXPECT_EQ(refused.body, R"({"detail":{"message":"busy","code":"busy"}})");
  // A refusal by the server must leave the local copy in place.
  EXPECT_TRUE(feedback().load().contains("last_report"));

  maker.answer(200, R"({"deleted": 4})");
  auto ok = call("POST", "/api/beta-feedback/delete-sent");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"deleted":4})");
  auto got = maker.received();
  EXPECT_EQ(got.back().path, "/feedback/delete");
  EXPECT_EQ(json::parse(got.back().body)["installation"], account::installation_id(state.settings.data_dir));
  json after = parsed(call("GET", "/api/beta-feedback"));
  // Deletion clears the report but keeps the record that something was sent: last_sent_at and
  // sent_days stay.
  EXPECT_EQ(after["last_report"], nullptr);
  EXPECT_TRUE(after["last_sent_at"].is_string());
  EXPECT_TRUE(feedback().load().contains("sent_days"));

  state.settings.server_url.clear();
  EXPECT_EQ(call("POST", "/api/beta-feedback/delete-sent").status, 503);
}

TEST_F(FeedbackRoutes, DailySendingThroughTheStandIn) {
  // Taken once, so that both send_due calls get the same day even if midnight passes between them.
  account::Day today = account::local_today();
  EXPECT_TRUE(account::send_due(state.settings, *state.db, today));
  json sent = maker.last_json();
  // The daily report covers the day before, unlike the preview: a run on 1 May sends 30 April.
  // Going through sys_days makes the subtraction cross month ends correctly.
  EXPECT_EQ(sent["day"], account::day_text(account::Day(std::chrono::sys_days(today) - std::chrono::days(1))));
  json shown = parsed(call("GET", "/api/beta-feedback"));
  EXPECT_EQ(shown["last_report"]["day"], sent["day"]);
  // A second call for the same day finds nothing due.
  EXPECT_FALSE(account::send_due(state.settings, *state.db, today));
}

}  // namespace
}  // namespace reelkit::testing
