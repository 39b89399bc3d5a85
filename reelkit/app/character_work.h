// The character layer's part of the library-wide scan steps and of the relearner: face
// assignment for one library, and after each file's characters stage the file's faces placed
// and its voices tied to the characters on screen. Stateless; safe from any thread (each call
// works on its caller's unit of work).
#pragma once

#include <string>

#include "reelkit/ingest/library_steps.h"

namespace reelkit::app {

class CharacterWork : public ingest::LibraryWork {
 public:
  void assign_characters(index::Connection& conn, const std::string& lib_id, bool rematch, bool tidy,
                         bool group) override;
  int cast_members(index::Connection& conn, const std::string& lib_id) override;
  int link_characters(index::Connection& conn, const std::string& lib_id) override;
};

// After one file's characters stage: its library's waiting faces placed, then its voices tied.
void after_characters(index::Connection& conn, const std::string& lib_id, const std::string& asset_id);
// What the relearner does per library (matching only) and per file.
void relearn_place(index::Connection& conn, const std::string& lib_id);
void relearn_link(index::Connection& conn, const std::string& asset_id);

}  // namespace reelkit::app
