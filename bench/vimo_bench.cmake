add_executable(vimo_bench ${CMAKE_CURRENT_LIST_DIR}/vimo_bench.cpp)
vimo_link(vimo_bench lib_image_io lib_quelt_log)
set_target_properties(vimo_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
