# The HTTP route areas, one file each.
rk_library(routes DIR reelkit/api/routes DEPS rk_api rk_stages rk_ingest rk_media)
rk_test(routes DEPS rk_routes PkgConfig::HTTPLIB)
rk_bench(hybrid SOURCES bench/hybrid_bench.cpp DEPS rk_routes)
rk_bench(searching_while_scanning SOURCES bench/searching_while_scanning_bench.cpp DEPS rk_routes)
