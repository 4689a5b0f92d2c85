vimo_module(svc_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/message.cpp)
