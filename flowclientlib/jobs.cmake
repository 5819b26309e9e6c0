# The job manager, its job files, batch jobs and the batch-manager client.
# Included from flowclientlib/CMakeLists.txt; the guard lets the job tests
# include it as well while that is not yet the case.
get_property(kx_flowjob_added GLOBAL PROPERTY KX_FLOWJOB_SOURCES_ADDED)
if(NOT kx_flowjob_added)
  set_property(GLOBAL PROPERTY KX_FLOWJOB_SOURCES_ADDED TRUE)
  target_sources(flowclientlib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/FlowJob.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fjm_files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/batch_jobs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/selvaro_client.cpp)
endif()
