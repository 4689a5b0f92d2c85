vimo_test(svc_worker_pool_users_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_pool_users_test.cpp
  MODULES svc_prepare svc_local_search svc_config2 svc_vimo_data_client lib_image_io)
# The test fails the pool's thread starts through its own pthread_create
# wrapper, armed only around the phase or run it looks at.
target_link_options(svc_worker_pool_users_test PRIVATE -Wl,--wrap=pthread_create)
