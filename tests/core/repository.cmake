vimo_test(svc_repository_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/repository_test.cpp MODULES svc_repository)
