# Retrievers and vector indexes: result records, keyword, meaning and picture retrieval, file
# scope, search by picture, thumbnails and the video re-ranker (and, beside them, query reading).
rk_library(search DIR reelkit/search
  DEPS rk_people rk_models rk_image rk_repo rk_index rk_settings rk_util Eigen3::Eigen)
# The vector kernel's AVX2 path is chosen at run time; the rest of the file stays portable.
set_source_files_properties(reelkit/search/vectors.cpp PROPERTIES COMPILE_OPTIONS "-O3")
rk_test(search DEPS rk_search)
rk_bench(search SOURCES bench/search_bench.cpp DEPS rk_search)
rk_bench(query SOURCES bench/query_bench.cpp DEPS rk_search)
rk_bench(character_search SOURCES bench/character_search_bench.cpp DEPS rk_search)
rk_bench(keyword SOURCES bench/keyword_bench.cpp DEPS rk_search)
rk_bench(one_character SOURCES bench/one_character_bench.cpp DEPS rk_search)
rk_bench(make_index SOURCES bench/make_index.cpp DEPS rk_search)
rk_bench(meaning_walk SOURCES bench/meaning_walk_bench.cpp DEPS rk_search)
