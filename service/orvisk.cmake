# The orvisk program. Its commands, warps and motion blur form the library
# orvisk_service, which the program and the tests link.
add_library(orvisk_service STATIC
  ${CMAKE_CURRENT_LIST_DIR}/orvisk_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/oflow_warp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/oflow_blur.cpp)
target_include_directories(orvisk_service PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(orvisk_service PUBLIC kx_baselib oflow netimagelib imagelib)

add_executable(orvisk ${CMAKE_CURRENT_LIST_DIR}/orvisk.cpp)
target_link_libraries(orvisk PRIVATE orvisk_service kx_baselib)
set_target_properties(orvisk PROPERTIES KX_SERVICE_BUILD ON)
