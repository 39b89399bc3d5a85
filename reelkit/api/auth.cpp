/*
 * Publishes the agent's address, token and process id in an owner-only JSON file, and checks the
 * token that requests carry against the one in the state. The process id written on publishing is
 * what removal compares later, so a process deletes only a file that bears its own id. Both
 * request checks share one comparison; they differ only in answering false or throwing a 401.
 */
#include "reelkit/api/auth.h"

#include <sys/stat.h>
#include <unistd.h>

#include "reelkit/api/state.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"

namespace reelkit::api {

std::string make_token() { return util::token_urlsafe(32); }

void write_agent_file(const std::filesystem::path& path, const std::string& host, int port, const std::string& token) {
  if (path.has_parent_path() && !std::filesystem::exists(path.parent_path()))
    util::create_private_dir(path.parent_path());
  json content = {{"host", host}, {"port", port}, {"token", token}, {"pid", static_cast<int64_t>(getpid())}};
  std::filesystem::path tmp = path;
  // Swaps the last extension, so agent.json is written as agent.tmp in the same folder and then
  // takes its final name.
  tmp.replace_extension(".tmp");
  util::write_file_atomic_via(path, tmp, util::py_dumps(content), 0600);
}

std::string write_agent_file(const std::filesystem::path& path, const std::string& host, int port) {
  std::string token = make_token();
  write_agent_file(path, host, port, token);
  return token;
}

void remove_agent_file(const std::filesystem::path& path) {
  try {
    auto content = util::read_json_file(path);
    if (!content || !content->is_object()) return;
    auto it = content->find("pid");
    // An agent started since may have overwritten the file with its own id; that file must stay
    // for its clients.
    if (it == content->end() || !it->is_number_integer() || it->get<int64_t>() != getpid()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  } catch (...) {
  }
}

bool token_accepted(const AppState& state, const Request& request) {
  if (!state.token) return true;
  auto given = request.header("X-RK-Token");
  return given && util::constant_time_equals(*given, *state.token);
}

void require_token(const AppState& state, const Request& request) {
  if (!token_accepted(state, request)) throw HttpError(401, "missing or invalid X-RK-Token");
}

}  // namespace reelkit::api
