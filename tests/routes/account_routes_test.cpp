#include <gtest/gtest.h>

#include "reelkit/account/account.h"
#include "reelkit/host/crash.h"
#include "reelkit/host/report_offer.h"
#include "reelkit/util/fs.h"
#include "tests/routes/route_fixture.h"

namespace reelkit::testing {
namespace {

class AccountRoutes : public ::testing::Test, public RouteFixture {
 protected:
  void TearDown() override { account::set_browser_opener(nullptr); }
  void write_log(const std::string& text) { write_text(state.settings.logs_dir() / "agent.log", text); }
  void record_stop() {
    crash::write_record(state.settings.data_dir / crash::LAST_STOP,
                        {{"kind", "stopped"},
                         {"at", 1796000000},
                         {"version", "0.5.0"},
                         {"started", 1795990000},
                         {"log", {"stopped run line by mia.k@example.org", "opened /home/mia/clip.mkv"}},
                         {"faults", ""},
                         {"stuck", nullptr}});
  }
};

TEST_F(AccountRoutes, FreshAgentToAcceptedTermsOverHttp) {
  EXPECT_EQ(call("GET", "/api/terms", "", false).status, 401);

  auto fresh = call("GET", "/api/terms");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body,
            R"({"version":"2026-10-25","accepted":false,"accepted_version":null,"accepted_at":null,)"
            R"("eula_url":"https://tavelin.example/eula.html","privacy_url":"https://tavelin.example/privacy.html",)"
            R"("licences_url":"https://tavelin.example/licences.html"})");
  EXPECT_EQ(call("POST", "/api/libraries/add", R"({"paths": ["/m"]})").status, 428);
  EXPECT_EQ(parsed(call("POST", "/api/libraries/add", R"({"paths": ["/m"]})"))["detail"],
            "Accept the terms of use first (shown when the app opens).");

  auto other = call("POST", "/api/terms", R"({"version": "2025-01-01"})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, R"({"detail":"those aren't the current terms"})");
  EXPECT_FALSE(std::filesystem::exists(state.settings.data_dir / "terms.json"));
  EXPECT_EQ(call("POST", "/api/libraries/add", R"({"paths": ["/m"]})").status, 428);

  auto accepted = call("POST", "/api/terms", R"({"version": "2026-10-25"})");
  EXPECT_EQ(accepted.status, 200);
  json state_now = parsed(accepted);
  EXPECT_EQ(state_now.size(), 4u);  // the state only, no page addresses
  EXPECT_TRUE(state_now["accepted"].get<bool>());
  EXPECT_TRUE(state_now["accepted_at"].is_number_integer());
  EXPECT_EQ(call("POST", "/api/libraries/add", R"({"paths": ["/m"]})").status, 200);
  EXPECT_TRUE(parsed(call("POST", "/api/terms", R"({"version": "2026-10-25"})"))["accepted"].get<bool>());
}

TEST_F(AccountRoutes, TermsCheckOffWhenTheSettingSaysSo) {
  state.settings.require_terms = false;
  EXPECT_EQ(call("POST", "/api/libraries/add", "{}").status, 200);
}

// Without a web site the terms still have somewhere to be read: each address names the agent's
// own copy of the page, which it serves as text before the terms are accepted (and never a file
// other than its three pages).
TEST_F(AccountRoutes, PageAddressesWithoutWebsiteAreTheAgentsOwnPages) {
  state.settings.website.clear();
  json t = parsed(call("GET", "/api/terms"));
  ASSERT_FALSE(t["accepted"].get<bool>());
  struct Case {
    const char* key;
    const char* address;
    const char* first_line;
  };
  const Case cases[] = {
      {"eula_url", "/api/legal/licence", "Tavelin End User Licence Agreement (version 2026-10-25)"},
      {"privacy_url", "/api/legal/privacy", "Tavelin and your privacy"},
      {"licences_url", "/api/legal/third-party-licences", "Third-party licences"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t[c.key], c.address) << c.key;
    auto page = call("GET", c.address);
    ASSERT_EQ(page.status, 200) << c.address << ": " << page.body;
    EXPECT_EQ(page.body.substr(0, page.body.find('\n')), c.first_line) << c.address;
    EXPECT_EQ(call("GET", c.address, "", false).status, 401) << c.address;
  }
  // The notices name what the panel bundles, with its licence text.
  std::string notices = call("GET", "/api/legal/third-party-licences").body;
  for (const char* part : {"react-dom", "whisper.cpp", "llama.cpp", "ONNX Runtime", "Permission is hereby granted"})
    EXPECT_NE(notices.find(part), std::string::npos) << part;
  for (const char* other : {"/api/legal/terms.json", "/api/legal/..%2Fterms", "/api/legal/licence.txt", "/api/legal/"})
    EXPECT_EQ(call("GET", other).status, 404) << other;
}

TEST_F(AccountRoutes, PreviewIsExactlyWhatIsSent) {
  write_log("start\nuser path C:\\Users\\Sam Hill\\Videos\\a.mkv\nmail sam@example.com and Sam Hill\n");
  std::string body = R"({"what": "  it hung on /home/sam/x.mp4 ", "area": "scan", "request_id": "r-1"})";
  auto preview = call("POST", "/api/report/preview", body);
  ASSERT_EQ(preview.status, 200) << preview.body;
  json shown = parsed(preview);
  EXPECT_EQ(shown["text"], "it hung on <video file .mp4>");
  EXPECT_EQ(shown["log_tail"], "start\nuser path <video file .mkv>\nmail <email> and <user>");
  EXPECT_EQ(shown["area"], "scan");

  maker.answer(200, R"({"issue": 17})");
  auto sent = call("POST", "/api/report", body);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"issue":17})");
  auto got = maker.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/report");
  json expected = shown;
  expected["installation"] = account::installation_id(state.settings.data_dir);
  expected["request_id"] = "r-1";
  EXPECT_EQ(got[0].body, util::py_dumps(expected));
  for (const char* secret : {"Sam Hill", "sam@example.com", "/home/sam", "a.mkv"})
    EXPECT_EQ(got[0].body.find(secret), std::string::npos) << secret;

  // The retried send goes with the same request id.
  call("POST", "/api/report", body);
  EXPECT_EQ(json::parse(maker.received().back().body)["request_id"], "r-1");
  // Without one, each send gets a fresh id.
  call("POST", "/api/report", R"({"what": "again"})");
  EXPECT_EQ(json::parse(maker.received().back().body)["request_id"].get<std::string>().size(), 36u);
}

TEST_F(AccountRoutes, ReportRefusalsAndServerFailures) {
  auto empty = call("POST", "/api/report", R"({"what": "   "})");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(empty.body, R"({"detail":"Say what happened first."})");
  EXPECT_EQ(parsed(call("POST", "/api/report/preview", R"({"what": ""})"))["text"], "");
  EXPECT_TRUE(maker.received().empty());

  maker.answer(418, R"({"error": {"code": "teapot", "message": "No.", "hint": "later"}})");
  auto refused = call("POST", "/api/report", R"({"what": "x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"detail":{"message":"No.","code":"teapot","hint":"later"}})");
  maker.answer(429, R"({"error": "slow down"})");
  auto limited = call("POST", "/api/report", R"({"what": "x"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"detail":{"message":"slow down","code":null}})");
  maker.answer(502, "");
  auto failing = call("POST", "/api/report", R"({"what": "x"})");
  EXPECT_EQ(failing.status, 503);
  EXPECT_EQ(parsed(failing)["detail"].get<std::string>().find("Bad Gateway") != std::string::npos, true);

  state.settings.server_url.clear();
  auto closed = call("POST", "/api/report", R"({"what": "x"})");
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.body, R"({"detail":"this isn't available yet: it opens with the shop"})");
}

TEST_F(AccountRoutes, CrashReportOfTheLastStop) {
  auto none = call("POST", "/api/report/preview", R"({"what": "", "crash": true})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"detail":"That stop was already reported or dismissed."})");
  EXPECT_EQ(call("POST", "/api/report", R"({"what": "", "crash": true})").status, 404);
  EXPECT_TRUE(maker.received().empty());

  record_stop();
  write_log("current run line\n");
  json stop = *crash::last_stop(state.settings.data_dir);
  json preview = parsed(call("POST", "/api/report/preview", R"({"what": "   ", "crash": true})"));
  EXPECT_EQ(preview["text"], crash::what_happened(stop));
  EXPECT_EQ(preview["log_tail"], "stopped run line by <email>\nopened <video file .mkv>");
  json with_words = parsed(call("POST", "/api/report/preview", R"({"what": " it froze ", "crash": true})"));
  EXPECT_EQ(with_words["text"], crash::what_happened(stop) + "\n\nit froze");
  EXPECT_EQ(parsed(call("POST", "/api/report/preview", R"({"what": "", "crash": true, "include_log": false})"))["log_tail"], "");

  maker.answer(429, R"({"error": {"code": "slow"}})");
  EXPECT_EQ(call("POST", "/api/report", R"({"what": "", "crash": true})").status, 429);
  EXPECT_NE(parsed(call("GET", "/api/last-stop"))["stop"], nullptr);

  maker.answer(200, R"({"issue": 3})");
  EXPECT_EQ(call("POST", "/api/report", R"({"what": "", "crash": true})").status, 200);
  EXPECT_EQ(parsed(call("GET", "/api/last-stop"))["stop"], nullptr);
  EXPECT_EQ(call("POST", "/api/report", R"({"what": "", "crash": true})").status, 404);
}

TEST_F(AccountRoutes, LastStopOffer) {
  EXPECT_EQ(call("GET", "/api/last-stop").body, R"({"stop":null,"asks":true})");
  record_stop();
  EXPECT_EQ(call("GET", "/api/last-stop").body, R"({"stop":{"kind":"stopped","at":1796000000,"version":"0.5.0"},"asks":true})");
  auto dismissed = call("POST", "/api/last-stop/dismiss", "{}");
  EXPECT_EQ(dismissed.status, 204);
  EXPECT_EQ(dismissed.body, "");
  EXPECT_EQ(call("GET", "/api/last-stop").body, R"({"stop":null,"asks":true})");

  record_stop();
  EXPECT_EQ(call("PUT", "/api/last-stop/asks", R"({"asks": false})").body, R"({"asks":false})");
  EXPECT_EQ(call("GET", "/api/last-stop").body, R"({"stop":null,"asks":false})");
  EXPECT_EQ(call("PUT", "/api/last-stop/asks", R"({"asks": true})").body, R"({"asks":true})");
  EXPECT_NE(parsed(call("GET", "/api/last-stop"))["stop"], nullptr);
  EXPECT_EQ(call("POST", "/api/last-stop/dismiss", R"({"never": true})").status, 204);
  EXPECT_EQ(call("GET", "/api/last-stop").body, R"({"stop":null,"asks":false})");
}

TEST_F(AccountRoutes, OpeningPages) {
  std::vector<std::string> opened;
  account::set_browser_opener([&](const std::string& url) { opened.push_back(url); });
  auto ok = call("POST", "/api/open", R"({"url": "https://www.youtube.com/watch?v=x"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"opened":true})");
  EXPECT_EQ(call("POST", "/api/open", R"({"url": "https://tavelin.example/eula.html"})").status, 200);
  for (const char* url : {"http://tavelin.example/", "https://tavelin.example:8443/", "https://me@tavelin.example/",
                          "https://tavelin.example\\\\.evil.test/", "file:///etc/passwd", "https://evil.test/"}) {
    auto refused = call("POST", "/api/open", json{{"url", url}}.dump());
    EXPECT_EQ(refused.status, 403) << url;
    EXPECT_EQ(refused.body, R"({"detail":"not a page this app opens"})") << url;
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://www.youtube.com/watch?v=x", "https://tavelin.example/eula.html"}));
}

TEST_F(AccountRoutes, BadBodiesAreRefusedBeforeTheHandler) {
  std::vector<std::string> opened;
  account::set_browser_opener([&](const std::string& url) { opened.push_back(url); });
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    const char* type;  // the first problem's type
  } cases[] = {
      {"POST", "/api/terms", "{}", "missing"},
      {"POST", "/api/terms", R"({"version": 20261025})", "string_type"},
      {"POST", "/api/terms", R"({"version": ")" + std::string(5000, 'v') + "\"}", "string_too_long"},
      {"POST", "/api/terms", "[]", "model_attributes_type"},
      {"POST", "/api/terms", "{not json", "json_invalid"},
      {"POST", "/api/terms", "", "missing"},
      {"POST", "/api/report/preview", "{}", "missing"},
      {"POST", "/api/report/preview", R"({"what": 5})", "string_type"},
      {"POST", "/api/report/preview", R"({"what": "x", "include_log": "yes"})", "bool_type"},
      {"POST", "/api/report/preview", R"({"what": "x", "area": 3})", "string_type"},
      {"POST", "/api/report/preview", R"({"what": "x", "crash": null})", "bool_type"},
      {"POST", "/api/report", R"({"what": "x", "request_id": 12})", "string_type"},
      {"POST", "/api/report", R"({"what": ")" + std::string(100001, 'w') + "\"}", "string_too_long"},
      {"POST", "/api/last-stop/dismiss", R"({"never": "true"})", "bool_type"},
      {"PUT", "/api/last-stop/asks", "{}", "missing"},
      {"PUT", "/api/last-stop/asks", R"({"asks": 1})", "bool_type"},
      {"POST", "/api/open", "{}", "missing"},
      {"POST", "/api/open", R"({"url": ["https://youtu.be/x"]})", "string_type"},
      {"POST", "/api/open", R"({"url": "https://youtu.be/)" + std::string(9000, 'x') + "\"}", "string_too_long"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 422) << c.path << " " << c.body.substr(0, 60);
    json detail = parsed(r)["detail"];
    ASSERT_TRUE(detail.is_array()) << r.body.substr(0, 200);
    EXPECT_EQ(detail[0]["type"], c.type) << c.path << " " << c.body.substr(0, 60);
  }
  EXPECT_TRUE(maker.received().empty());
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(std::filesystem::exists(state.settings.data_dir / "terms.json"));
  EXPECT_FALSE(std::filesystem::exists(state.settings.data_dir / crash::PROMPT));
}

TEST_F(AccountRoutes, ReducedModeAnswers503First) {
  state.storage_missing = "/mnt/gone";
  EXPECT_EQ(call("GET", "/api/terms").status, 503);
  EXPECT_EQ(call("POST", "/api/report", R"({"what": "x"})").status, 503);
  EXPECT_TRUE(maker.received().empty());
}

}  // namespace
}  // namespace reelkit::testing
