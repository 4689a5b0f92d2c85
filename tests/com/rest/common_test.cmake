vimo_test(svc_rest_common_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/common_test.cpp MODULES svc_rest_common)
