vimo_test(lib_grad_ori_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/grad_ori_test.cpp
  MODULES lib_grad_ori lib_image_opts)
vimo_test(lib_grad_ori_multiple_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/grad_ori_multiple_test.cpp
  MODULES lib_grad_ori_multiple lib_image_opts)
