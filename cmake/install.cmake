# The installed program: everything in one folder (/opt/tavelin) so the agent finds its data
# files, its picture module and the programs and libraries it runs beside its own program, and
# never the source tree:
#   opt/tavelin/reelkit_desktop            the desktop shell (finds agent/reelkit-agent beside it)
#   opt/tavelin/agent/reelkit-agent        the agent, librk_vips.so, its data files (the licence,
#                                          privacy and third-party notice pages among them)
#   opt/tavelin/agent/deps/                libonnxruntime.so.1, whisper.cpp/<version>/whisper-cli,
#                                          llama.cpp/llama-server (made by scripts/setup)
#   usr/bin/reelkit-agent, reelkit_desktop links to the programs
#   usr/share/doc/tavelin/copyright        the licences, written at build time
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
  ${CMAKE_SOURCE_DIR}/reelkit/account/legal/licence.txt
  ${CMAKE_SOURCE_DIR}/reelkit/account/legal/privacy.txt
  ${CMAKE_BINARY_DIR}/bin/third-party-licences.txt
  DESTINATION ${RK_INSTALL_AGENT_DIR})
# The program's own licence and the bundled software's, in Debian's copyright format.
install(FILES ${CMAKE_BINARY_DIR}/generated/copyright DESTINATION usr/share/doc/tavelin)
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

# The links name their programs by absolute paths, as Debian's policy asks of links between
# top-level folders (/usr and /opt); a staging root (DESTDIR) does not change them.
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/usr/bin\")
  file(MAKE_DIRECTORY \"\${bin}\")
  string(REGEX REPLACE \"/+$\" \"\" top \"\${CMAKE_INSTALL_PREFIX}\")
  file(CREATE_LINK \${top}/${RK_INSTALL_AGENT_DIR}/reelkit-agent \"\${bin}/reelkit-agent\" SYMBOLIC)
  if(EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${RK_INSTALL_DIR}/reelkit_desktop\")
    file(CREATE_LINK \${top}/${RK_INSTALL_DIR}/reelkit_desktop \"\${bin}/reelkit_desktop\" SYMBOLIC)
  endif()
")
