vimo_module(svc_rest_common SOURCES ${CMAKE_CURRENT_LIST_DIR}/common.cpp)
