vimo_test(svc_kernel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_test.cpp
  MODULES svc_kernel lib_image_io)
