#include "reelkit/account/terms.h"

#include <chrono>

#include "reelkit/util/fs.h"

namespace reelkit::account {

namespace {

util::json load(const std::filesystem::path& path) {
  auto read = util::read_json_file(path);
  // Valid JSON that is not an object carries no acceptance either.
  if (read && read->is_object()) return *read;
  return util::json::object();
}

}  // namespace

util::json terms_state(const std::filesystem::path& terms_file) {
  util::json stored = load(terms_file);
  util::json version = stored.contains("version") ? stored["version"] : util::json(nullptr);
  util::json at = stored.contains("at") ? stored["at"] : util::json(nullptr);
  bool accepted = version.is_string() && version.get<std::string>() == TERMS_VERSION;
  return {{"version", TERMS_VERSION}, {"accepted", accepted}, {"accepted_version", version}, {"accepted_at", at}};
}

util::json accept_terms(const std::filesystem::path& terms_file, const std::string& version) {
  if (version != TERMS_VERSION) throw NotCurrentTerms();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  util::json record = {{"version", version}, {"at", static_cast<long long>(now.count())}};
  // Replaced in one step rather than rewritten in place: a write cut short must not leave a
  // half record behind.
  util::write_file_atomic(terms_file, util::py_dumps(record));
  return terms_state(terms_file);
}

}  // namespace reelkit::account
