# The picture codec module: libvips and its ~90 libraries, loaded by rk_image with dlopen on
# the first picture instead of at every start of the agent. It sits beside the program in
# build/bin; whatever links rk_image builds it.
add_library(rk_vips MODULE reelkit/image/vips/vips_codec.cpp)
target_include_directories(rk_vips PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(rk_vips PRIVATE ${RK_WARNINGS})
target_link_libraries(rk_vips PRIVATE PkgConfig::VIPS)
set_target_properties(rk_vips PROPERTIES
  PREFIX "lib" OUTPUT_NAME rk_vips
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
add_dependencies(rk_image rk_vips)
set_property(GLOBAL APPEND PROPERTY RK_LAYER_DIRS "vips=reelkit/image/vips")
