# Python-compatible helpers, processes, files, threads, logging, hashes, build identity; libcurl
# opened on first use (curl_loader.cpp).
rk_library(util DIR reelkit/util
  DEPS
    rk_datadir nlohmann_json::nlohmann_json spdlog::spdlog PkgConfig::PCRE2 ICU::uc ICU::i18n ICU::data
    OpenSSL::Crypto PkgConfig::SODIUM Threads::Threads ${CMAKE_DL_LIBS})
rk_test(util DEPS rk_util)
