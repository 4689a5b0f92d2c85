vimo_test(lib_quelt_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quelt_log_test.cpp MODULES lib_quelt_log)
