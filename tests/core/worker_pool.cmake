vimo_test(svc_worker_pool_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_pool_test.cpp MODULES svc_worker_pool)
# The test counts the pool's thread starts and fails chosen ones through its
# own pthread_create wrapper.
target_link_options(svc_worker_pool_test PRIVATE -Wl,--wrap=pthread_create)
