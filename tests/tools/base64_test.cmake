vimo_test(svc_base64_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64_test.cpp MODULES svc_base64)
