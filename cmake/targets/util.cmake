# Python-compatible helpers, processes, files, threads, logging, hashes, build identity.
rk_library(util DIR reelkit/util
  DEPS
    nlohmann_json::nlohmann_json spdlog::spdlog PkgConfig::PCRE2 ICU::uc ICU::i18n ICU::data
    OpenSSL::Crypto PkgConfig::SODIUM Threads::Threads)
rk_test(util DEPS rk_util)
