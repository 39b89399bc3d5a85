/*
 * Keeps one process-wide list of sentences behind a single mutex; readers get a copy, so they hold
 * no lock while using it.
 */
#include "reelkit/util/notices.h"

#include <algorithm>
#include <mutex>

namespace reelkit::util {

namespace {

std::mutex& notices_mutex() {
  // Never destroyed, so a call made during static destruction still finds it.
  static auto* m = new std::mutex;
  return *m;
}

std::vector<std::string>& kept() {
  static auto* v = new std::vector<std::string>;
  return *v;
}

}  // namespace

void add_notice(std::string sentence) {
  if (sentence.empty()) return;
  // Comes before the duplicate search, so "a" and "a." count as one sentence.
  if (sentence.back() != '.') sentence += '.';
  std::lock_guard lock(notices_mutex());
  auto& v = kept();
  v.erase(std::remove(v.begin(), v.end(), sentence), v.end());
  v.push_back(std::move(sentence));
  // Drops from the front, the oldest: at 21 entries, one goes.
  if (v.size() > NOTICES_KEPT) v.erase(v.begin(), v.end() - NOTICES_KEPT);
}

std::vector<std::string> notices() {
  std::lock_guard lock(notices_mutex());
  return kept();
}

void clear_notices() {
  std::lock_guard lock(notices_mutex());
  kept().clear();
}

}  // namespace reelkit::util
