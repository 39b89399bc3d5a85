# Account and feedback: terms of use, the maker's server client, the privacy scrub and problem
# reports, pages that may be opened, the search log, verdicts and test searches, and the in-app
# feedback with its daily report.
rk_library(account DIR reelkit/account
  DEPS rk_repo rk_index rk_models rk_host rk_settings rk_util)
rk_test(account DEPS rk_account PkgConfig::HTTPLIB)
# The third-party notices the licences page shows and the package's copyright file, written from
# what is bundled (scripts/make_notices.py); the notices sit beside the programs in the build tree
# as they do installed. Every target that reads data files finds them once util is built.
set(RK_NOTICES ${CMAKE_BINARY_DIR}/bin/third-party-licences.txt)
set(RK_COPYRIGHT ${CMAKE_BINARY_DIR}/generated/copyright)
add_custom_command(OUTPUT ${RK_NOTICES} ${RK_COPYRIGHT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/generated
  COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/make_notices.py
          --lock ${CMAKE_SOURCE_DIR}/panel/package-lock.json --node-modules ${CMAKE_SOURCE_DIR}/panel/node_modules
          --whisper ${CMAKE_BINARY_DIR}/deps/src/nodejs-whisper/package/cpp/whisper.cpp
          --llama ${CMAKE_BINARY_DIR}/deps/src/node-llama-cpp/llama.cpp
          --llama-stamp ${CMAKE_BINARY_DIR}/deps/llama.cpp/built-from
          --onnxruntime ${CMAKE_SOURCE_DIR}/tests/node/node_modules/onnxruntime-node
          --licence ${CMAKE_SOURCE_DIR}/reelkit/account/legal/licence.txt
          --notices ${RK_NOTICES} --copyright ${RK_COPYRIGHT}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make_notices.py ${CMAKE_SOURCE_DIR}/panel/package-lock.json
          ${CMAKE_SOURCE_DIR}/reelkit/account/legal/licence.txt
  COMMENT "Writing the third-party notices"
  VERBATIM)
add_custom_target(rk_notices ALL DEPENDS ${RK_NOTICES} ${RK_COPYRIGHT})
add_dependencies(rk_util rk_notices)
add_test(NAME ThirdPartyNotices COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/package/notices_test.py)
