# The third-party notices the licences page shows and the package's copyright file, written by
# scripts/make_notices.py from what the programs compile in and bundle. It reads the deps log for
# the headers the shipped programs were compiled with, so it runs once they are linked, and again
# whenever a program, a bundled library or program in build/deps, the panel's or the test
# oracles' node_modules (ONNX Runtime's package), the notices data or the installed Debian
# packages change. A compiled-in or bundled component without a licence text fails the build.
# The notices sit beside the programs in the build tree as they do installed.
set(RK_NOTICES ${CMAKE_BINARY_DIR}/bin/third-party-licences.txt)
set(RK_COPYRIGHT ${CMAKE_BINARY_DIR}/generated/copyright)
set(RK_NOTICES_ARGS ${CMAKE_BINARY_DIR}/generated/notices.args)

set(rk_shipped reelkit-agent rk_vips)
if(TARGET reelkit_desktop)
  list(APPEND rk_shipped reelkit_desktop)
endif()
set(rk_deps ${CMAKE_BINARY_DIR}/deps)
set(rk_node ${CMAKE_SOURCE_DIR}/tests/node/node_modules)
# One argument a line (make_notices.py reads @file), so that scripts/package writes the same
# notices into the package.
set(rk_args
  --lock ${CMAKE_SOURCE_DIR}/panel/package-lock.json --node-modules ${CMAKE_SOURCE_DIR}/panel/node_modules
  --whisper ${rk_deps}/src/nodejs-whisper/package/cpp/whisper.cpp --whisper-build ${rk_deps}/src/whisper.cpp-build
  --llama ${rk_deps}/src/node-llama-cpp/llama.cpp --llama-build ${rk_deps}/src/llama.cpp-build
  --llama-stamp ${rk_deps}/llama.cpp/built-from
  --onnxruntime ${rk_node}/onnxruntime-node
  --licence ${CMAKE_SOURCE_DIR}/reelkit/account/legal/licence.txt
  --build ${CMAKE_BINARY_DIR} --source ${CMAKE_SOURCE_DIR}
  # The agent opens libcurl itself; the package's Depends installs it.
  --loaded libcurl.so.4)
foreach(t ${rk_shipped})
  list(APPEND rk_args --target ${t} --elf $<TARGET_FILE:${t}>)
endforeach()
# What the install rules take from build/deps (cmake/install.cmake): each must be a noticed
# component, loading no library of its own.
file(GLOB rk_bundled ${rk_deps}/libonnxruntime.so.1 ${rk_deps}/llama.cpp/llama-server ${rk_deps}/whisper.cpp/*/whisper-cli)
foreach(f ${rk_bundled})
  list(APPEND rk_args --bundled ${f})
endforeach()
list(JOIN rk_args "\n" rk_args_text)
file(GENERATE OUTPUT ${RK_NOTICES_ARGS} CONTENT "${rk_args_text}\n")

file(GLOB rk_notices_data CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/notices/*.txt
     ${CMAKE_SOURCE_DIR}/scripts/notices/licences/*)
file(GLOB rk_bundled_inputs
     ${rk_deps}/llama.cpp/built-from
     ${rk_deps}/src/nodejs-whisper/package/cpp/whisper.cpp/LICENSE
     ${rk_deps}/src/node-llama-cpp/llama.cpp/LICENSE ${rk_deps}/src/node-llama-cpp/llama.cpp/licenses/*
     # npm rewrites these on every install, so they stand for their node_modules.
     ${CMAKE_SOURCE_DIR}/panel/node_modules/.package-lock.json ${rk_node}/.package-lock.json
     ${rk_node}/onnxruntime-node/package.json
     # dpkg rewrites it whenever a package is installed, upgraded or removed.
     /var/lib/dpkg/status)
add_custom_command(OUTPUT ${RK_NOTICES} ${RK_COPYRIGHT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/generated
  COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/make_notices.py @${RK_NOTICES_ARGS} --strict
          --notices ${RK_NOTICES} --copyright ${RK_COPYRIGHT}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make_notices.py ${CMAKE_SOURCE_DIR}/panel/package-lock.json
          ${CMAKE_SOURCE_DIR}/reelkit/account/legal/licence.txt ${RK_NOTICES_ARGS} ${rk_notices_data}
          ${rk_bundled} ${rk_bundled_inputs} ${rk_shipped}
  COMMENT "Writing the third-party notices"
  VERBATIM)
add_custom_target(rk_notices ALL DEPENDS ${RK_NOTICES} ${RK_COPYRIGHT})
# Test programs that run the agent need its data files, the notices among them.
foreach(t test_app test_desktop test_desktop_gui)
  if(TARGET ${t})
    add_dependencies(${t} rk_notices)
  endif()
endforeach()
add_test(NAME ThirdPartyNotices COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/package/notices_test.py ${CMAKE_BINARY_DIR})
