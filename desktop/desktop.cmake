# reelkit_desktop: the desktop shell (GTK 3 + WebKitGTK 4.1), beside the agent.
# webview/ the web-view host layer, update/ the updater, src/ the shell itself.
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY IMPORTED_TARGET libnotify)
pkg_check_modules(BROTLIDEC IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC IMPORTED_TARGET libbrotlienc)
if(NOT (WEBKIT_FOUND AND GTK3_FOUND AND APPINDICATOR_FOUND AND LIBNOTIFY_FOUND AND BROTLIDEC_FOUND AND BROTLIENC_FOUND))
  message(WARNING "reelkit_desktop is not built: run scripts/setup for the GTK, WebKitGTK, AppIndicator, libnotify and brotli packages")
  return()
endif()

set(REELKIT_RELEASE_SERVER "" CACHE STRING "Base address (https) of the release server the shell's updater asks")
set(REELKIT_UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 of the minisign public-key file update packages are signed with")
set(REELKIT_UPDATE_INSTALLER "pkexec apt-get install -y" CACHE STRING
  "Installer the shell hands a verified update package (a .deb) to: the program and its first arguments, separated by blanks")
# Builds configured before updates were Debian packages kept the old default, which only opened
# the package.
if(REELKIT_UPDATE_INSTALLER STREQUAL "xdg-open")
  set_property(CACHE REELKIT_UPDATE_INSTALLER PROPERTY VALUE "pkexec apt-get install -y")
endif()
set(REELKIT_WEBSITE_HOST "tavelin.app" CACHE STRING "Host name of the maker's web site (the what's-new page)")

function(rk_desktop_library name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/desktop/src/main.cpp)
  add_library(${name} STATIC ${sources} ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${RK_WARNINGS})
endfunction()

rk_desktop_library(rk_desktop_webview desktop/webview)
target_link_libraries(rk_desktop_webview PUBLIC PkgConfig::WEBKIT PkgConfig::GTK3 PkgConfig::APPINDICATOR
  PkgConfig::LIBNOTIFY PkgConfig::BROTLIDEC nlohmann_json::nlohmann_json)

rk_desktop_library(rk_desktop_update desktop/update)
target_link_libraries(rk_desktop_update PUBLIC CURL::libcurl PkgConfig::SODIUM nlohmann_json::nlohmann_json Threads::Threads)

# The page files: the panel's desktop build when it exists, else the placeholder page; the tool
# takes the first folder that holds an index.html.
add_executable(embed_assets desktop/tools/embed_assets.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)
set_target_properties(embed_assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
# One library per page set: the program takes the panel, the window tests the placeholder, so
# they check the shell the same way whether or not the panel was built first.
function(rk_desktop_page name)
  set(found_files)
  foreach(d ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${d}/*)
    list(APPEND found_files ${found})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/generated/desktop/${name}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/desktop
    COMMAND embed_assets ${out} ${CMAKE_SOURCE_DIR}/desktop/icons/icon.png ${ARGN}
    DEPENDS embed_assets ${found_files} ${CMAKE_SOURCE_DIR}/desktop/icons/icon.png
    COMMENT "Embedding the page files of ${name}"
    VERBATIM)
  add_library(${name} STATIC ${out})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()
rk_desktop_page(rk_desktop_page ${CMAKE_SOURCE_DIR}/panel/dist/desktop ${CMAKE_SOURCE_DIR}/panel/dist
  ${CMAKE_SOURCE_DIR}/desktop/placeholder)
rk_desktop_page(rk_desktop_placeholder_page ${CMAKE_SOURCE_DIR}/desktop/placeholder)

rk_desktop_library(rk_desktop_shell desktop/src)
target_link_libraries(rk_desktop_shell PUBLIC rk_desktop_webview rk_desktop_update rk_datadir)
target_compile_definitions(rk_desktop_shell PRIVATE
  RK_RELEASE_SERVER="${REELKIT_RELEASE_SERVER}" RK_UPDATE_PUBLIC_KEY="${REELKIT_UPDATE_PUBLIC_KEY}"
  RK_UPDATE_INSTALLER="${REELKIT_UPDATE_INSTALLER}" RK_WEBSITE_HOST="${REELKIT_WEBSITE_HOST}"
  RK_DEVELOPER_BUILD=$<BOOL:${REELKIT_DEVELOPER_BUILD}>)

add_executable(reelkit_desktop desktop/src/main.cpp)
target_compile_options(reelkit_desktop PRIVATE ${RK_WARNINGS})
target_link_libraries(reelkit_desktop PRIVATE rk_desktop_shell rk_desktop_page)

# Tests without a display run as usual; the window's own tests run under a virtual display
# and a private session bus (tests/desktop/with_display), skipped only when no display starts.
rk_test(desktop EXCLUDE gui_test.cpp test_shell_main.cpp DEPS rk_desktop_shell rk_desktop_page rk_util PkgConfig::HTTPLIB)
if(TARGET test_desktop)
  add_dependencies(test_desktop reelkit_desktop reelkit-agent)
endif()
rk_test_program(desktop_test_shell SOURCES tests/desktop/test_shell_main.cpp DEPS rk_desktop_shell rk_desktop_placeholder_page)
# The same driver around the page files the program embeds (the panel once built).
rk_test_program(desktop_test_panel_shell SOURCES tests/desktop/test_shell_main.cpp DEPS rk_desktop_shell rk_desktop_page)
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/desktop/gui_test.cpp)
  add_executable(test_desktop_gui tests/desktop/gui_test.cpp)
  set_target_properties(test_desktop_gui PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(test_desktop_gui PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(test_desktop_gui PRIVATE ${RK_WARNINGS})
  target_link_libraries(test_desktop_gui PRIVATE rk_desktop_shell rk_desktop_placeholder_page rk_util rk_test_support GTest::gtest GTest::gtest_main)
  add_dependencies(test_desktop_gui desktop_test_shell desktop_test_panel_shell reelkit_desktop reelkit-agent)
  add_test(NAME DesktopShellGui COMMAND ${CMAKE_SOURCE_DIR}/tests/desktop/with_display ${CMAKE_BINARY_DIR}/tests/test_desktop_gui)
  # Its waits are bounded at 300 s each so that only a hang fails them; the whole program gets
  # room for a heavily loaded machine.
  set_tests_properties(DesktopShellGui PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800
    ENVIRONMENT "${RK_TEST_ENV}")
endif()
rk_bench(desktop_assets SOURCES bench/desktop_assets_bench.cpp DEPS rk_desktop_shell rk_desktop_page)
# check_package's reading of the plug-ins the preview loads and the packages the Depends bring.
add_test(NAME PreviewPackages COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/package/preview_packages_test.py)
