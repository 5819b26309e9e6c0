# What Kx-Mendrow, Kx-Caskell and Kx-Tervant share beyond the flow set-up:
# the frame and flow-store callbacks over the record's matte clip, the
# shared first-page steps, the emphasis colour space and the float sums. Each plug-in's CMakeLists.txt
# includes this file; the first one defines the library.
include_guard(GLOBAL)

add_library(flowtrailcommon STATIC ${CMAKE_CURRENT_LIST_DIR}/FlowTrail.cpp)
target_include_directories(flowtrailcommon PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(flowtrailcommon PUBLIC flowsetup Library flowclientlib imagelib kxpi_baselib)
set_target_properties(flowtrailcommon PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# A flow trail plug-in: its effect and glue over the shared part; the
# libraries' names stay inside the plug-in.
function(kx_add_flowtrail_plugin target name)
  kx_add_plugin(${target} ${name} ${ARGN})
  target_link_libraries(${target} PRIVATE flowtrailcommon flowsetup Library flowclientlib imagelib kxpi_baselib)
  target_link_options(${target} PRIVATE
    -Wl,--exclude-libs,libflowtrailcommon.a:libflowsetup.a:libflowclientlib.a:libimagelib.a:libimageformats.a:libnetimagelib.a)
endfunction()
