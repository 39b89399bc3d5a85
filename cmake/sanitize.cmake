# Every library, program and test built with AddressSanitizer and UndefinedBehaviorSanitizer, in
# a build folder of its own (scripts/sanitize makes it in build-asan and runs the C++ tests
# there):
#   cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREELKIT_SANITIZE=ON
#   cmake --build build-asan --target sanitized_tests
# Undefined behaviour stops the program at its first report, so that a test meeting it fails
# instead of printing a line nobody reads.
if(REELKIT_FUZZ)
  message(FATAL_ERROR "REELKIT_SANITIZE and REELKIT_FUZZ each want a build folder of their own")
endif()
# Line tables are all the reports need, and -O1 keeps their stacks close to the source. With
# full debug information this tree, every test program sanitized, outgrew the regular build
# tree (8.9 GB here); with line tables it holds 5.6 GB.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
set(RK_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_compile_options(${RK_SANITIZERS})
add_link_options(${RK_SANITIZERS})
# With the sanitizers g++ 12 warns of values "maybe used uninitialized" inside libstdc++'s own
# headers; this tree keeps the warnings but does not stop on them (the regular build does).
list(REMOVE_ITEM RK_WARNINGS -Werror)

# Every test program with the programs it starts (add_dependencies of each test_ target), and
# nothing else: the benchmarks are not run in this tree.
function(rk_sanitized_tests)
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  list(FILTER targets INCLUDE REGEX "^test_")
  add_custom_target(sanitized_tests)
  add_dependencies(sanitized_tests ${targets})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL rk_sanitized_tests)
