/*
 * Drives send_due against a loopback server and a scratch data directory, then compares the return
 * value, the requests the server recorded and the JSON state on disk. A successful send marks the
 * day before the given date, so a second call with the same date returns false and posts nothing.
 * A refusal leaves the state unmarked, and the next call sends that day again.
 */
#include "reelkit/account/feedback_sending.h"

#include <gtest/gtest.h>

#include "reelkit/account/installation.h"
#include "reelkit/account/maker_client.h"
#include "reelkit/index/database.h"
#include "tests/account/maker_stand_in.h"

namespace reelkit::account {
namespace {

using reelkit::testing::MakerStandIn;
using reelkit::testing::Scratch;
using namespace std::chrono;

// The date is passed in, so no expectation depends on the clock; the day reported is the one
// before, 2026-12-01.
constexpr Day TODAY{year(2026), month(12), std::chrono::day(2)};

class SendDueTest : public ::testing::Test {
 protected:
  Scratch dir;
  MakerStandIn server;
  index::Database db{dir / "index.db"};
  // Member order matters: this initializer reads dir and server, and state below reads settings,
  // so each must be declared after what it uses.
  Settings settings = [this] {
    Settings s;
    s.data_dir = dir / "data";
    s.server_url = server.url();
    return s;
  }();
  FeedbackState state{settings.data_dir / FEEDBACK_FILE};
};

TEST_F(SendDueTest, SendsYesterdayOnceAndMarksIt) {
  EXPECT_TRUE(send_due(settings, db, TODAY));
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/feedback");
  json sent = json::parse(got[0].body);
  EXPECT_EQ(sent["day"], "2026-12-01");
  EXPECT_EQ(sent["installation"], installation_id(settings.data_dir));
  // The expected id is computed again from the installation and the reported day, so it must
  // depend on nothing that changes between calls.
  EXPECT_EQ(sent["request_id"], daily_request_id(installation_id(settings.data_dir), Day(sys_days(TODAY) - days(1))));
  json data = state.load();
  EXPECT_EQ(data["sent_days"], json::array({"2026-12-01"}));
  // What was stored is the report as sent, without the installation's members.
  json report_only = sent;
  report_only.erase("installation");
  report_only.erase("request_id");
  EXPECT_EQ(data["last_report"], report_only);
  EXPECT_TRUE(data["last_sent_at"].is_string());

  EXPECT_FALSE(send_due(settings, db, TODAY));
  EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(SendDueTest, NothingGoesWhenOffOrWithoutAddress) {
  state.update([](json& d) { d["help_improve"] = false; });
  EXPECT_FALSE(send_due(settings, db, TODAY));
  state.update([](json& d) { d["help_improve"] = true; });
  Settings no_server = settings;
  // Sending is switched on again above, so only the missing address can stop this call.
  no_server.server_url.clear();
  EXPECT_FALSE(send_due(no_server, db, TODAY));
  EXPECT_TRUE(server.received().empty());
}

TEST_F(SendDueTest, RefusalLeavesTheDayDueAndTheRetryCarriesTheSameId) {
  server.answer(429, R"({"error": {"code": "slow_down"}})");
  // A refusal reaches the caller as an exception; false is kept for "nothing was due or allowed".
  EXPECT_THROW(send_due(settings, db, TODAY), ServerRefused);
  json data = state.load();
  EXPECT_FALSE(data.contains("sent_days"));
  EXPECT_FALSE(data.contains("last_report"));

  server.answer(200, "{}");
  EXPECT_TRUE(send_due(settings, db, TODAY));
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::parse(got[0].body)["request_id"], json::parse(got[1].body)["request_id"]);
}

TEST(Installation, IdIsMadeOnceAndKept) {
  Scratch dir;
  std::string id = installation_id(dir / "data");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(installation_id(dir / "data"), id);
  EXPECT_EQ(installation_members(dir / "data"), json({{"installation", id}}));
  // Masks out the one bit under test: other users must not be able to read the id file.
  EXPECT_EQ(std::filesystem::status(dir / "data" / INSTALLATION_FILE).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace reelkit::account
