# The scan runner: stage catalogue and contract, recipes and verdicts, the job runner with its
# passes, file queue and lanes, discovery for scans, the stages a file still needs, running one
# stage, and the progress record.
rk_library(ingest DIR reelkit/ingest
  DEPS rk_speech rk_models rk_media rk_repo rk_index rk_host rk_settings rk_util Threads::Threads)
# The looks frame cache keeps one stored ZIP archive per file.
target_link_libraries(rk_ingest PUBLIC PkgConfig::LIBZIP)
rk_test(ingest DEPS rk_ingest)
rk_bench(shots SOURCES bench/shots_bench.cpp DEPS rk_ingest)
rk_bench(dialogue SOURCES bench/dialogue_bench.cpp DEPS rk_ingest)
rk_bench(twins SOURCES bench/twins_bench.cpp DEPS rk_ingest)
# Twin shots compare all picture vectors of a file's edges in one matrix product.
target_link_libraries(rk_ingest PUBLIC Eigen3::Eigen)
