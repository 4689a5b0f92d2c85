vimo_test(svc_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp MODULES svc_config)
