# libFuzzer harnesses of tests/fuzz, one program each, for the parsers that read outside input.
# They need clang and a build folder of their own, since every library is then built with the
# sanitizers and the fuzzer's coverage hooks:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DREELKIT_FUZZ=ON
#   cmake --build build-fuzz --target fuzzers
# scripts/fuzz does both and runs them; scripts/test runs each one briefly.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "REELKIT_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
set(RK_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_compile_options(${RK_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link)
add_link_options(${RK_FUZZ_SANITIZERS})
# clang warns about things g++ does not; the harness build keeps the warnings but does not stop
# on them (the regular build with g++ does).
list(REMOVE_ITEM RK_WARNINGS -Werror)

function(rk_fuzz_targets)
  file(GLOB harnesses CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
  add_custom_target(fuzzers)
  foreach(src ${harnesses})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE rk_api rk_image rk_tokenizer rk_media rk_settings rk_util)
    add_dependencies(fuzzers ${name})
  endforeach()
endfunction()
# The harnesses link libraries declared further down; they are made once every target exists.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL rk_fuzz_targets)
