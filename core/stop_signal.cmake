vimo_module(svc_stop_signal SOURCES ${CMAKE_CURRENT_LIST_DIR}/stop_signal.cpp DEPS svc_log)
