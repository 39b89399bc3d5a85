#include "reelkit/account/feedback_sending.h"

#include "reelkit/account/installation.h"
#include "reelkit/account/maker_client.h"
#include "reelkit/account/platform_info.h"
#include "reelkit/index/database.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/log.h"
#include "reelkit/util/version.h"

namespace reelkit::account {

std::string daily_request_id(const std::string& installation, Day day) {
  std::string h = util::sha256_hex(installation + "/feedback/" + day_text(day));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

bool send_due(const Settings& settings, index::Database& db, std::optional<Day> today) {
  FeedbackState state(settings.data_dir / FEEDBACK_FILE);
  json data = state.load();
  auto day = due_day(data, today);
  if (!day || settings.server_url.empty()) return false;
  // The day due follows the UTC date; while the local date is already a day further on, that
  // day is held back (it is no longer "yesterday" for the user).
  Day local = today ? *today : local_today();
  if (std::chrono::sys_days(*day) < std::chrono::sys_days(local) - std::chrono::days(1)) return false;

  json built = db.session([&](index::Connection& conn) {
    return report(conn, data, *day, VERSION, hardware_summary());
  });
  std::string installation = installation_id(settings.data_dir);
  json body = built;
  const json identity = installation_members(settings.data_dir);
  for (const auto& [key, value] : identity.items()) body[key] = value;
  body["request_id"] = daily_request_id(installation, *day);
  call(settings.server_url, "/feedback", body);
  state.update([&](json& d) { mark_sent(d, *day, built); });
  return true;
}

}  // namespace reelkit::account
