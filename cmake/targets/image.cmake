# Pictures: decoding, Pillow-compatible resampling, canvases, JPEG, data URLs. The codec
# (libvips) is the module of cmake/targets/vips.cmake, loaded on the first picture.
rk_library(image DIR reelkit/image DEPS rk_util ${CMAKE_DL_LIBS})
# The resampler's inner loops are integer multiply-adds that only vectorise at -O3.
set_source_files_properties(reelkit/image/resample.cpp PROPERTIES COMPILE_OPTIONS "-O3")
rk_test(image DEPS rk_image nlohmann_json::nlohmann_json)
rk_bench(image SOURCES bench/image_bench.cpp DEPS rk_image)
