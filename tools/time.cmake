vimo_module(svc_time SOURCES ${CMAKE_CURRENT_LIST_DIR}/time.cpp)
