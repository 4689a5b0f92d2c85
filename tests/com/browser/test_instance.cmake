# A running instance on loopback for the browser tests and the load benchmark.
add_executable(vimo_test_instance ${CMAKE_CURRENT_LIST_DIR}/test_instance.cpp)
vimo_link(vimo_test_instance svc_http svc_core svc_repository2 svc_ivf svc_config2 lib_image_io)
target_link_libraries(vimo_test_instance PRIVATE PkgConfig::LIBXML2 PkgConfig::CURL)
target_compile_definitions(vimo_test_instance PRIVATE VIMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
set_target_properties(vimo_test_instance PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
# It starts threads: built for the ThreadSanitizer run too.
set_property(GLOBAL APPEND PROPERTY VIMO_THREADED_TESTS vimo_test_instance)
