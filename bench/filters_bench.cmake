add_executable(filters_bench ${CMAKE_CURRENT_LIST_DIR}/filters_bench.cpp)
vimo_link(filters_bench lib_image_pyramid lib_kernel lib_harris)
target_link_libraries(filters_bench PRIVATE benchmark::benchmark)
set_target_properties(filters_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
