#include "reelkit/ingest/full_disk.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "reelkit/index/sqlite.h"
#include "reelkit/settings/storage.h"

namespace reelkit::ingest {

namespace fs = std::filesystem;

namespace {

bool no_room(const std::error_code& code) {
  return code.value() == ENOSPC || code.value() == EDQUOT;
}

// The error that says the drive is full, and the file it was writing when it tells.
const std::exception* full_cause(const std::exception& e, std::optional<fs::path>& where) {
  if (auto* s = dynamic_cast<const index::SqliteError*>(&e); s && s->is_full()) return &e;
  if (auto* f = dynamic_cast<const fs::filesystem_error*>(&e); f && no_room(f->code())) {
    if (!f->path1().empty()) where = f->path1();
    return &e;
  }
  if (auto* s = dynamic_cast<const std::system_error*>(&e); s && no_room(s->code())) return &e;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return full_cause(inner, where);
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> full_disk_sentence(const std::exception& error, const Settings& settings) {
  std::optional<fs::path> where;
  // The failure's own words (SQLite's "database or disk is full") go to the log with the job's
  // failure; the sentence says what to do.
  if (!full_cause(error, where)) return std::nullopt;
  // The index and the scan's bulky files live under the storage folder; a file error names its
  // own path.
  const fs::path place = where.value_or(settings.storage_root());
  std::optional<int64_t> free;
  try {
    free = free_bytes(place);
  } catch (const std::exception&) {
  }
  const std::string left = free ? human(static_cast<double>(*free)) + " free" : std::string("no room left");
  const auto reserve = static_cast<int64_t>(settings.min_free_gb * static_cast<double>(GB));
  const int64_t short_by = reserve - std::max<int64_t>(0, free.value_or(0));
  const std::string free_up = short_by > 0 ? "Free up more than " + human(static_cast<double>(short_by)) +
                                                 " there (the scan keeps " + human(static_cast<double>(reserve)) +
                                                 " free)"
                                           : std::string("Free up some space there");
  return "The disk is full: " + drive_of(place) + " has " + left + ", so the scan could not go on. " + free_up +
         ", then rescan to continue.";
}

}  // namespace reelkit::ingest
