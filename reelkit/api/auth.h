// Local authentication: the per-start access token, the discovery file agent.json that hands
// it (with the address) to the clients that can read the user's data folder, and the header
// check in front of every /api route.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "reelkit/api/http.h"

namespace reelkit::api {

struct AppState;

// 32 random bytes as URL-safe base64 without padding: always 43 characters.
std::string make_token();
// Writes {"host", "port", "token", "pid"} through agent.tmp beside it, owner-only, creating
// the folder (owner-only too when it is new). Errors reach the caller.
void write_agent_file(const std::filesystem::path& path, const std::string& host, int port, const std::string& token);
// The same with a new token, which it returns.
std::string write_agent_file(const std::filesystem::path& path, const std::string& host, int port);
// Removes agent.json only when its "pid" is this process's; never throws.
void remove_agent_file(const std::filesystem::path& path);
// The token check: passes when the state holds no token; otherwise the X-RK-Token header must
// equal it (constant-time), else 401 "missing or invalid X-RK-Token". Logs nothing.
void require_token(const AppState& state, const Request& request);
bool token_accepted(const AppState& state, const Request& request);

}  // namespace reelkit::api
