vimo_test(svc_message_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp MODULES svc_message)
