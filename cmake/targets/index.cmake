# The SQLite store: connections and sessions, schema and migrations, backups, check, compaction.
rk_library(index DIR reelkit/index DEPS rk_settings rk_util SQLite::SQLite3 ZLIB::ZLIB)

# The schema a new index is made with, written out at build time from the schema steps
# themselves (reelkit/index/snapshot), so that it cannot drift from them.
set(rk_new_index ${CMAKE_BINARY_DIR}/generated/reelkit/index/new_index.inc)
add_executable(rk_new_index_snapshot reelkit/index/snapshot/new_index_snapshot.cpp
  reelkit/index/sqlite.cpp reelkit/index/full_text.cpp reelkit/index/trigram_pages.cpp reelkit/index/schema.cpp
  reelkit/index/migrations.cpp)
target_include_directories(rk_new_index_snapshot PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(rk_new_index_snapshot PRIVATE ${RK_WARNINGS})
target_link_libraries(rk_new_index_snapshot PRIVATE rk_util SQLite::SQLite3)
add_custom_command(OUTPUT ${rk_new_index}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/reelkit/index
  COMMAND rk_new_index_snapshot ${rk_new_index}
  DEPENDS rk_new_index_snapshot
  COMMENT "Writing the schema of a new index")
set_source_files_properties(${rk_new_index} PROPERTIES HEADER_FILE_ONLY ON GENERATED ON)
target_sources(rk_index PRIVATE ${rk_new_index})

rk_test(index DEPS rk_index)
rk_bench(index SOURCES bench/index_bench.cpp DEPS rk_index)
