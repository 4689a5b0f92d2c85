add_executable(ivf_bench ${CMAKE_CURRENT_LIST_DIR}/ivf_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/ivf_bench_service.cpp)
vimo_link(ivf_bench lib_ivf_add lib_ivf_query lib_local_desc_list lib_quelt_log lib_quelt svc_config2 svc_engine_settings)
target_link_libraries(ivf_bench PRIVATE benchmark::benchmark)
set_target_properties(ivf_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
