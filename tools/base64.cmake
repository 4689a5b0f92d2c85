vimo_module(svc_base64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64.cpp)
