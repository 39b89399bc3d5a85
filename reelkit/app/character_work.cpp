#include "reelkit/app/character_work.h"

#include "reelkit/ingest/voices.h"
#include "reelkit/people/casts.h"
#include "reelkit/people/characters.h"

namespace reelkit::app {

void CharacterWork::assign_characters(index::Connection& conn, const std::string& lib_id, bool rematch, bool tidy,
                                      bool group) {
  people::assign_characters(conn, lib_id, tidy, rematch, group);
}

int CharacterWork::cast_members(index::Connection& conn, const std::string& lib_id) {
  return static_cast<int>(people::library_cast(conn, lib_id).size());
}

int CharacterWork::link_characters(index::Connection& conn, const std::string& lib_id) {
  return people::link_characters(conn, lib_id);
}

void after_characters(index::Connection& conn, const std::string& lib_id, const std::string& asset_id) {
  people::assign_characters(conn, lib_id);
  ingest::voices::link_voices(conn, asset_id);
}

void relearn_place(index::Connection& conn, const std::string& lib_id) {
  people::assign_characters(conn, lib_id, /*tidy=*/false, /*rematch=*/false, /*group=*/false);
}

void relearn_link(index::Connection& conn, const std::string& asset_id) { ingest::voices::link_voices(conn, asset_id); }

}  // namespace reelkit::app
