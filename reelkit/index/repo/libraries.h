// Library rows: reading, the picked-files library, the folder libraries, show labels and
// deleting a library or its face data. Every function takes the caller's open connection
// first and never commits, rolls back or closes it; the caller's unit of work makes each call
// take effect whole. Stateless and lock-free: safe on any thread that owns its connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/repo/records.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::index {

// The library with its asset_count, or none.
std::optional<Library> get_library(Connection& conn, const std::string& lib_id);
// Every library with asset_count and real_faces, oldest first.
std::vector<Library> list_libraries(Connection& conn);
// True when the library exists and the user turned faces off for it.
bool faces_off(Connection& conn, const std::string& lib_id);
// Deletes the faces of the library's files, the face groups left without any face and without a
// cast link, the files' "characters" stage records and the library's steps recipe. Returns the
// deleted faces' picture paths (relative to the thumbnails folder) for the caller to remove
// once its unit of work has committed. The library's faces_off flag is left to the caller.
std::vector<std::string> delete_face_data(Connection& conn, const std::string& lib_id);
// Deletes the library and, by cascade, everything of its files. False when no such library.
bool delete_library(Connection& conn, const std::string& lib_id);

// The library of `root` (made canonical and absolute), reused when it exists (a non-empty label
// is then applied to the whole library) or created as a "folder" library.
Library create_library(Connection& conn, const std::filesystem::path& root,
                       const std::optional<std::string>& name = std::nullopt,
                       const std::optional<std::string>& show_label = std::nullopt);
// Points the library at `root` (canonical); its files keep their rows. None for an unknown id.
std::optional<Library> move_library(Connection& conn, const std::string& lib_id,
                                    const std::filesystem::path& root);
// The one library of individually picked files, created on first use.
Library files_library(Connection& conn);
// Lists picked files (canonical paths); returns how many were not listed before. A non-empty
// label is applied to every given path, new or not.
int64_t add_library_files(Connection& conn, const std::string& lib_id,
                          const std::vector<std::filesystem::path>& paths,
                          const std::optional<std::string>& show_label = std::nullopt);
// The listed paths of a library, oldest first, then by path.
std::vector<std::string> library_files(Connection& conn, const std::string& lib_id);
// Takes a picked file out: its list entry and its indexed row. True when it was listed.
bool remove_library_file(Connection& conn, const std::string& lib_id, const std::string& path);

// White space runs made one blank, ends trimmed, cut to 120 characters; empty gives none.
std::optional<std::string> clean_label(const std::optional<std::string>& label);
// Sets the cleaned label on the whole library (library row, its picked files, its indexed files;
// returns the number of indexed files) or, with `paths`, on those picked files and indexed files
// only (returns the indexed files updated, a path given twice counting twice).
int64_t set_show_label(Connection& conn, const std::string& lib_id,
                       const std::optional<std::string>& label,
                       const std::optional<std::vector<std::string>>& paths = std::nullopt);

}  // namespace reelkit::index
