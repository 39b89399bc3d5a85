# Model runtime: provider records, cards, our ONNX Runtime binding, sessions, the model hub.
rk_library(models DIR reelkit/models DEPS rk_util rk_image rk_settings rk_media rk_tokenizer ${CMAKE_DL_LIBS})
rk_test(models DEPS rk_models PkgConfig::HTTPLIB)
rk_bench(providers SOURCES bench/providers_bench.cpp DEPS rk_models)
# Model files and model servers: free space (settings), tied children (host), release
# archives, ONNX graphs for the reduced-precision copies.
find_package(Protobuf REQUIRED)
find_package(ONNX REQUIRED)
target_link_libraries(rk_models PUBLIC rk_settings rk_host PkgConfig::ARCHIVE PRIVATE onnx)
# The stand-in llama-server and a driver whose server must die with it.
rk_test_program(fake_llama_server SOURCES tests/fakes/fake_llama_server.cpp
  DEPS PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
rk_test_program(llama_tie_driver SOURCES tests/fakes/llama_tie_driver.cpp DEPS rk_models)
# A first load of ONNX Runtime in a process of its own, to see the files it writes.
rk_test_program(ort_load_driver SOURCES tests/fakes/ort_load_driver.cpp DEPS rk_models)
add_dependencies(test_models fake_llama_server llama_tie_driver ort_load_driver)
rk_bench(model_files SOURCES bench/model_files_bench.cpp DEPS rk_models)
if(TARGET bench_model_files)
  add_dependencies(bench_model_files fake_llama_server)
endif()
# Picture embedders on their stand-in graphs: preprocessing and runs timed apart.
rk_bench(vision SOURCES bench/vision_bench.cpp DEPS rk_models)
rk_bench(vocals SOURCES bench/vocals_bench.cpp DEPS rk_models)
# Served and text models: e5 batching, our server exchange against a bare call.
rk_bench(served SOURCES bench/served_bench.cpp DEPS rk_models PkgConfig::HTTPLIB)
