# Speech recognition: the engine plan and model catalogue, the engines (whisper.cpp's program;
# CTranslate2 and MLX report themselves not in this build), the segment filter, transcript loops
# and the transcriber.
rk_library(speech DIR reelkit/speech DEPS rk_models rk_settings rk_host rk_util ZLIB::ZLIB)
rk_test(speech DEPS rk_speech)
# A stand-in for whisper.cpp's program: stalls, crashes, bad output on demand.
rk_test_program(fake_whisper_cli SOURCES tests/fakes/fake_whisper_cli.cpp DEPS nlohmann_json::nlohmann_json)
add_dependencies(test_speech fake_whisper_cli)
rk_bench(speech SOURCES bench/speech_bench.cpp DEPS rk_speech)
