# What Kx-Fennick, Kx-Dolvey and Kx-Harrowel share: the 16-bit working
# images, the frame fetch, the matte cut-out, the over composite, the hand-over
# to the result and the trail kept between frames. Each trail plug-in's
# CMakeLists.txt includes this file; the first one defines the library.
include_guard(GLOBAL)

add_library(trailcommon STATIC ${CMAKE_CURRENT_LIST_DIR}/TrailCommon.cpp)
target_include_directories(trailcommon PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(trailcommon PUBLIC Library imagelib kxpi_baselib)
set_target_properties(trailcommon PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# A trail plug-in: its effect and glue over the shared part. The image
# library is built with default visibility; its names stay inside the plug-in
# so that the host sees only the entry points, records and globals.
function(kx_add_trail_plugin target name)
  kx_add_plugin(${target} ${name} ${ARGN})
  target_link_libraries(${target} PRIVATE trailcommon Library imagelib kxpi_baselib)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,libimagelib.a:libimageformats.a:libtrailcommon.a)
endfunction()
