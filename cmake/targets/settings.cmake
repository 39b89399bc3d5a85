# Settings, preferences, path map, data and storage folders, free space, moving the data.
rk_library(settings DIR reelkit/settings DEPS rk_datadir rk_util)
rk_test(settings DEPS rk_settings)
rk_bench(settings SOURCES bench/settings_bench.cpp DEPS rk_settings)
