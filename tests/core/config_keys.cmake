vimo_test(svc_config_keys_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_keys_test.cpp MODULES svc_config2)
