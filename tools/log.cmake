vimo_module(svc_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/log.cpp DEPS lib_log_line)
