# The tokenizer.json engine.
rk_library(tokenizer DIR reelkit/tokenizer DEPS rk_util nlohmann_json::nlohmann_json ICU::uc)
rk_test(tokenizer DEPS rk_tokenizer)
rk_bench(tokenizer SOURCES bench/tokenizer_bench.cpp DEPS rk_tokenizer)
