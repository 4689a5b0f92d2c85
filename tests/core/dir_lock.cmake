vimo_test(svc_dir_lock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dir_lock_test.cpp MODULES svc_dir_lock)
