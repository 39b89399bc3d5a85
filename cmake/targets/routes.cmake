# The HTTP route areas, one file each.
rk_library(routes DIR reelkit/api/routes DEPS rk_api rk_stages rk_ingest)
rk_test(routes DEPS rk_routes PkgConfig::HTTPLIB)
