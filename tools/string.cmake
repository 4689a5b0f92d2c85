vimo_module(svc_string SOURCES ${CMAKE_CURRENT_LIST_DIR}/string.cpp)
