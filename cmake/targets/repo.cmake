# Data-access functions over the index, one file per table group.
rk_library(repo DIR reelkit/index/repo DEPS rk_index rk_util)
rk_test(repo DEPS rk_repo)
rk_bench(repo SOURCES bench/repo_bench.cpp DEPS rk_repo)
