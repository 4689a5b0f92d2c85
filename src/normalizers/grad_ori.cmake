vimo_module(lib_grad_ori SOURCES ${CMAKE_CURRENT_LIST_DIR}/grad_ori.cpp
  DEPS lib_image_pyramid lib_gauss_table lib_local_desc_list lib_local_desc lib_image lib_mat22)
vimo_module(lib_grad_ori_multiple SOURCES ${CMAKE_CURRENT_LIST_DIR}/grad_ori_multiple.cpp
  DEPS lib_image_pyramid lib_local_desc_list lib_local_desc lib_image lib_mat22 lib_cpu_members lib_quelt_log)
