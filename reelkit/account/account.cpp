/*
 * Answers whether the current terms of use have been accepted, from the JSON record in the given
 * file.
 */
#include "reelkit/account/account.h"

#include "reelkit/util/fs.h"

namespace reelkit::account {

util::json terms_state(const std::filesystem::path& terms_file) {
  util::json stored = util::json::object();
  if (auto read = util::read_json_file(terms_file); read && read->is_object()) stored = *read;
  util::json version = stored.contains("version") ? stored["version"] : util::json(nullptr);
  util::json at = stored.contains("at") ? stored["at"] : util::json(nullptr);
  // Only an exact match counts, so a new TERMS_VERSION makes an earlier acceptance read as not
  // accepted.
  bool accepted = version.is_string() && version.get<std::string>() == TERMS_VERSION;
  return {{"version", TERMS_VERSION}, {"accepted", accepted}, {"accepted_version", version}, {"accepted_at", at}};
}

}  // namespace reelkit::account
