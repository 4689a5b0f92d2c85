vimo_test(svc_prepare_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/prepare_test.cpp
  MODULES svc_prepare svc_config2 svc_vimo_data_client lib_image_io)
