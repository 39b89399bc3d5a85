/*
 * Refuses requests the server can't serve in its present state, by throwing an HttpError, and
 * rewrites paths in answers to the host's form. The checks return normally when a request may go
 * on, so handlers call them for their effect alone. The path functions change the row or hit they
 * are given, so applying them twice would map a path already mapped.
 */
#include "reelkit/api/deps.h"

#include "reelkit/account/terms.h"
#include "reelkit/api/state.h"
#include "reelkit/util/branding.h"

namespace reelkit::api {

namespace {
bool under_storage(const Request& request) { return request.path.rfind("/api/storage", 0) == 0; }
}  // namespace

void not_moving(const AppState& state, const Request& request) {
  const std::string app = branding::APP_NAME;
  // Tested first and without the storage exemption, so a missing drive is what gets reported even
  // when a failed update or a move is under way too. A null or empty value means nothing is
  // missing.
  if (state.storage_missing && !state.storage_missing->empty())
    throw HttpError(503, app + "'s library folder (" + *state.storage_missing + ") isn't available. Connect the drive it's on: " +
                             app + " picks it up again by itself.");
  if (state.update_failed && !state.update_failed->empty() && !under_storage(request))
    throw HttpError(503, *state.update_failed);
  if (state.moving_status() == "moving" && !under_storage(request))
    throw HttpError(503, app + " is moving its data to another folder. Search and indexing are back when it finishes.");
  if (state.data_moved_away && !under_storage(request))
    throw HttpError(503, app + " has moved its data and is starting again there; it's back in a moment.");
}

const Settings& app_settings(const AppState& state) { return state.settings; }
const PathMap& app_paths(const AppState& state) { return state.paths; }

index::Database& db(const AppState& state) {
  if (!state.db) throw HttpError(503, "the index is not open");
  return *state.db;
}

json& present(const PathMap& paths, json& row) {
  for (const char* key : {"path", "root_path"}) {
    auto it = row.find(key);
    // An absent, non-string or empty path stays as it is, so rows of different shapes can all pass
    // through here.
    if (it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      *it = paths.to_host(it->get<std::string>());
  }
  auto linked = row.find("linked");
  if (linked != row.end() && linked->is_array()) {
    for (auto& clip : *linked) {
      auto p = clip.find("path");
      if (p != clip.end() && p->is_string()) *p = paths.to_host(p->get<std::string>());
    }
  }
  return row;
}

void present(const PathMap& paths, search::SearchHit& hit) {
  if (!hit.path.empty()) hit.path = paths.to_host(hit.path);
  for (auto& clip : hit.linked) clip.path = paths.to_host(clip.path);
}

void terms_accepted(const AppState& state, const Request&) {
  if (!state.settings.require_terms) return;
  auto terms = account::terms_state(state.settings.data_dir / account::TERMS_FILE);
  if (!terms["accepted"].get<bool>()) throw HttpError(428, "Accept the terms of use first (shown when the app opens).");
}

std::string echoed(std::string_view value, size_t max) {
  if (value.size() <= max) return std::string(value);
  // value[cut] is the first byte dropped; while it is a UTF-8 continuation byte, the cut would
  // split a character, so it moves back. With max 200 and a two-byte character at 199 and 200, cut
  // ends at 199 and the whole character goes. The ellipsis comes on top of max.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return std::string(value.substr(0, cut)) + "\u2026";
}

}  // namespace reelkit::api
