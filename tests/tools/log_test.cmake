vimo_test(svc_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp MODULES svc_log lib_quelt_log)
