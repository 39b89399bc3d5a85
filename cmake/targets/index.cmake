# The SQLite store: connections and sessions, schema and migrations, backups, check, compaction.
rk_library(index DIR reelkit/index DEPS rk_settings rk_util SQLite::SQLite3 ZLIB::ZLIB)
rk_test(index DEPS rk_index)
rk_bench(index SOURCES bench/index_bench.cpp DEPS rk_index)
