vimo_test(svc_config2_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config2_test.cpp MODULES svc_config2)
