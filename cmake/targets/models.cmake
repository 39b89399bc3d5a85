# Model runtime: provider records, cards, our ONNX Runtime binding, sessions, the model hub.
rk_library(models DIR reelkit/models DEPS rk_util rk_image rk_settings rk_media rk_tokenizer CURL::libcurl ${CMAKE_DL_LIBS})
rk_test(models DEPS rk_models PkgConfig::HTTPLIB)
rk_bench(providers SOURCES bench/providers_bench.cpp DEPS rk_models)
