vimo_module(lib_image_pyramid SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_pyramid.cpp
  DEPS lib_image_list lib_image_opts lib_kernel lib_mat22 lib_quelt_log)
