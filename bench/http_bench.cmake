add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
vimo_link(http_bench svc_http svc_core svc_repository2 svc_ivf svc_config2 lib_image_io)
target_compile_definitions(http_bench PRIVATE VIMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
set_target_properties(http_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
