vimo_test(svc_time_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/time_test.cpp MODULES svc_time)
