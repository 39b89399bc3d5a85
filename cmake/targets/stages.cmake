# The scan stages, one file per stage (or pair of stages), registered by name into the scan
# runner's stage registry by the composition root.
rk_library(stages DIR reelkit/ingest/stages
  DEPS rk_ingest rk_image rk_models rk_media rk_repo rk_index rk_settings rk_util)
rk_test(stages DEPS rk_stages)
# The `index` command's tests run the real program.
add_dependencies(test_stages reelkit-agent)
rk_bench(ingest SOURCES bench/ingest_bench.cpp DEPS rk_stages)
