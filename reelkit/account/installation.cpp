/*
 * Reads the installation's id from its JSON file, or makes and stores a new one when that gives no
 * usable text, and wraps it for request bodies.
 */
#include "reelkit/account/installation.h"

#include <mutex>

#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"

namespace reelkit::account {

std::string installation_id(const std::filesystem::path& data_dir) {
  static std::mutex mutex;
  std::lock_guard guard(mutex);
  auto path = data_dir / INSTALLATION_FILE;
  if (auto read = util::read_json_file(path); read && read->is_object()) {
    auto it = read->find("id");
    if (it != read->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  std::string id = util::uuid4();
  // Written before the return, so no caller is given an id that a later call would not find.
  util::write_file_atomic(path, util::py_dumps(util::json{{"id", id}}), 0600);
  return id;
}

util::json installation_members(const std::filesystem::path& data_dir) {
  return {{"installation", installation_id(data_dir)}};
}

}  // namespace reelkit::account
