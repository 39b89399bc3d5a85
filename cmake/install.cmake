# The installed program: everything in one folder (/opt/tavelin) so the agent finds its data
# files, its picture module and the programs and libraries it runs beside its own program, and
# never the source tree:
#   opt/tavelin/reelkit_desktop            the desktop shell (finds agent/reelkit-agent beside it)
#   opt/tavelin/agent/reelkit-agent        the agent, librk_vips.so, its data files
#   opt/tavelin/agent/deps/                libonnxruntime.so.1, whisper.cpp/<version>/whisper-cli,
#                                          llama.cpp/llama-server (made by scripts/setup)
#   usr/bin/reelkit-agent, reelkit_desktop links to the programs
#   usr/share/applications/tavelin.desktop and the icon, for the applications menu
# Destinations are relative, so `cmake --install build --prefix /` lays out the system's folders
# (scripts/package does it under a staging root with DESTDIR).
set(RK_INSTALL_DIR opt/tavelin)
set(RK_INSTALL_AGENT_DIR ${RK_INSTALL_DIR}/agent)

install(TARGETS reelkit-agent RUNTIME DESTINATION ${RK_INSTALL_AGENT_DIR})
install(TARGETS rk_vips LIBRARY DESTINATION ${RK_INSTALL_AGENT_DIR})
install(FILES
  ${CMAKE_SOURCE_DIR}/reelkit/search/intent_examples.json
  ${CMAKE_SOURCE_DIR}/reelkit/people/franchises.json
  ${CMAKE_SOURCE_DIR}/reelkit/media/resolve_import.lua
  DESTINATION ${RK_INSTALL_AGENT_DIR})
# The deps scripts/setup put in build/deps; whatever of them exists at install time.
install(FILES ${CMAKE_BINARY_DIR}/deps/libonnxruntime.so.1 DESTINATION ${RK_INSTALL_AGENT_DIR}/deps OPTIONAL)
install(DIRECTORY ${CMAKE_BINARY_DIR}/deps/whisper.cpp DESTINATION ${RK_INSTALL_AGENT_DIR}/deps
  USE_SOURCE_PERMISSIONS OPTIONAL FILES_MATCHING PATTERN whisper-cli)
install(PROGRAMS ${CMAKE_BINARY_DIR}/deps/llama.cpp/llama-server DESTINATION ${RK_INSTALL_AGENT_DIR}/deps/llama.cpp
  OPTIONAL)

if(TARGET reelkit_desktop)
  install(TARGETS reelkit_desktop RUNTIME DESTINATION ${RK_INSTALL_DIR})
  install(FILES ${CMAKE_SOURCE_DIR}/desktop/tavelin.desktop DESTINATION usr/share/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/desktop/icons/icon.png DESTINATION usr/share/icons/hicolor/256x256/apps
    RENAME tavelin.png)
endif()

# Relative links, right under any prefix.
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/usr/bin\")
  file(MAKE_DIRECTORY \"\${bin}\")
  file(CREATE_LINK ../../${RK_INSTALL_AGENT_DIR}/reelkit-agent \"\${bin}/reelkit-agent\" SYMBOLIC)
  if(EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${RK_INSTALL_DIR}/reelkit_desktop\")
    file(CREATE_LINK ../../${RK_INSTALL_DIR}/reelkit_desktop \"\${bin}/reelkit_desktop\" SYMBOLIC)
  endif()
")
