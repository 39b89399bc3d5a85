# The agent program: main, command line, serve and its single-instance and port choice, the
# launch file and restart.
rk_library(app DIR reelkit/app
  DEPS rk_stages rk_routes rk_api rk_account rk_speech rk_models rk_index rk_host rk_settings rk_util
       Eigen3::Eigen)
target_link_libraries(rk_app PUBLIC CLI11::CLI11)
get_target_property(rk_app_sources rk_app SOURCES)
list(FILTER rk_app_sources EXCLUDE REGEX "/main\\.cpp$")
set_target_properties(rk_app PROPERTIES SOURCES "${rk_app_sources}")

add_executable(reelkit-agent reelkit/app/main.cpp)
target_compile_options(reelkit-agent PRIVATE ${RK_WARNINGS})
target_link_libraries(reelkit-agent PRIVATE rk_app)
# Its data files are read from the source tree while it runs in the build tree, and from beside
# it once installed (cmake/install.cmake).

# The lifecycle tests drive the real program, so they live with it.
rk_test(app EXCLUDE tie_driver.cpp restart_driver.cpp lock_holder.cpp DEPS rk_app)
rk_test_program(tie_driver SOURCES tests/app/tie_driver.cpp DEPS rk_app)
rk_test_program(restart_driver SOURCES tests/app/restart_driver.cpp DEPS rk_app)
rk_test_program(lock_holder SOURCES tests/app/lock_holder.cpp DEPS rk_app)
add_dependencies(test_app reelkit-agent tie_driver restart_driver lock_holder)

add_executable(http_servers bench/http_servers.cpp)
set_target_properties(http_servers PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(http_servers PRIVATE rk_app PkgConfig::HTTPLIB)

# A scan by the agent program itself against the ffmpeg and ffprobe runs it made.
rk_bench(scan SOURCES bench/scan_bench.cpp DEPS rk_index rk_util)
if(TARGET bench_scan)
  add_dependencies(bench_scan reelkit-agent)
endif()

# The agent's stop while a scan waits on a program.
rk_bench(stop SOURCES bench/stop_bench.cpp DEPS rk_util)
if(TARGET bench_stop)
  add_dependencies(bench_stop reelkit-agent)
endif()

# The first search of each kind after a start, and the stop during the warm-up, on a served
# agent with stand-in query models.
rk_bench(first_search SOURCES bench/first_search_bench.cpp DEPS rk_app PkgConfig::HTTPLIB)

# The built agent's served search against the same search called in the bench's own process.
# The agent refuses to start without its notices beside it (cmake/notices.cmake).
rk_bench(served_search SOURCES bench/served_search_bench.cpp DEPS rk_app PkgConfig::HTTPLIB)
if(TARGET bench_served_search)
  add_dependencies(bench_served_search reelkit-agent rk_notices)
endif()

# The benchmark programs that read their own options, and the schema snapshot: --help, unknown
# options and bad numbers end them before they make anything. The sanitized tree builds neither.
if(NOT REELKIT_SANITIZE)
set(rk_command_lines "rk_new_index_snapshot=$<TARGET_FILE:rk_new_index_snapshot>=--help,extra")
foreach(entry "make_index=out.db,--lines,-3" "character_search=-5" "characters=many" "show_map=many"
        "first_search=--lines,many" "hybrid=--lines,many" "keyword=--lines,many" "meaning_walk=--lines,many"
        "one_character=--large,many" "query=--files,many" "search=--lines,many" "searching_while_scanning=--lines,many"
        "served_search=--runs,many")
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 bench)
  list(GET parts 1 bad)
  if(TARGET bench_${bench})
    list(APPEND rk_command_lines "bench_${bench}=$<TARGET_FILE:bench_${bench}>=${bad}")
  endif()
endforeach()
add_test(NAME bench_command_lines COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/bench/command_lines_test.py ${rk_command_lines})
endif()
