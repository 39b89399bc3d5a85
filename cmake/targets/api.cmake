# The HTTP core: our router over cpp-httplib, token and agent.json, dependencies, request bodies,
# the application's start-up and shutdown.
rk_library(api DIR reelkit/api
  DEPS rk_account rk_search rk_repo rk_index rk_media rk_host rk_settings rk_util PkgConfig::HTTPLIB)
rk_test(api DEPS rk_routes)
rk_bench(body_memory SOURCES bench/body_memory_bench.cpp DEPS rk_api)
rk_bench(served_answer SOURCES bench/served_answer_bench.cpp DEPS rk_api)
