// What the agent has to tell its user about its own files, beside the log: a file it set aside
// (something other than a file of its own stood at one of its names), a storage folder it could
// not use or could not know. The sentences are kept for the life of the process and the panel
// reads them from /health, so that nothing the agent did to the user's data folder is said only
// in a log file nobody opens.
//
// Thread-safety: every call may run on any thread; nothing here logs (the log's own sink adds
// notices while it holds the loggers' lock).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace reelkit::util {

// The most kept: the newest ones, each sentence once.
inline constexpr size_t NOTICES_KEPT = 20;

// Adds a whole sentence (a final "." is added when it has none); one already kept moves to the
// end instead of standing twice.
void add_notice(std::string sentence);
// The kept sentences, oldest first.
std::vector<std::string> notices();
// Forgets them all (tests).
void clear_notices();

}  // namespace reelkit::util
