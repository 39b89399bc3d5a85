# Host probes and diagnostics: machine probes, process set-up, run records and the report
# offer, editing-program and game detection, the self-watchdog, timings and scan traces, and
# children tied to the agent's life.
# sd-bus (libsystemd) asks logind to keep the machine awake during scans.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
rk_library(host DIR reelkit/host DEPS rk_util ${CMAKE_DL_LIBS} Threads::Threads PkgConfig::SYSTEMD)
rk_test(host EXCLUDE crasher.cpp DEPS rk_host)
# The stand-in agent the run-record tests start and kill.
rk_test_program(probes_crasher SOURCES tests/host/crasher.cpp DEPS rk_host)
add_dependencies(test_host probes_crasher)
