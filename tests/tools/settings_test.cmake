vimo_test(svc_settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp MODULES svc_settings)
