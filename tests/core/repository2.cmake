vimo_test(svc_repository2_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/repository2_test.cpp
  MODULES svc_repository2 lib_image_io)
