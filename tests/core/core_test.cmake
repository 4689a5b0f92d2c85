vimo_test(svc_core_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
  MODULES svc_core svc_jpeg lib_image_io lib_local_desc_list)
