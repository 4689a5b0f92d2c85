vimo_test(svc_string_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/string_test.cpp MODULES svc_string)
