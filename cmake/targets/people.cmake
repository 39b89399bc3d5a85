# Characters and casts of shows: name words, the shows each file belongs to, the characters made
# from faces (assignment, corrections, offers, listings) and the identity space.
rk_library(people DIR reelkit/people DEPS rk_models rk_repo rk_index rk_util Eigen3::Eigen)
rk_test(people DEPS rk_people PkgConfig::HTTPLIB)
# The franchise map generator's slug checks (scripts/make_franchises.py).
add_test(NAME people_franchise_slugs COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/people/franchise_slugs_test.py)
rk_bench(characters SOURCES bench/characters_bench.cpp DEPS rk_people)
rk_bench(show_map SOURCES bench/show_map_bench.cpp DEPS rk_people)
