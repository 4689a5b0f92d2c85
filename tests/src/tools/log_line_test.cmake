vimo_test(lib_log_line_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_line_test.cpp MODULES lib_log_line)
