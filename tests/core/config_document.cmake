vimo_test(svc_config_document_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_document_test.cpp MODULES svc_config2)
