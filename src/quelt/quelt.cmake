vimo_module(lib_quelt SOURCES ${CMAKE_CURRENT_LIST_DIR}/quelt.cpp
  DEPS lib_image_pyramid lib_harris lib_harris_laplace lib_hessian lib_local_desc_selector
       lib_grad_ori lib_grad_ori_multiple lib_second_moment lib_cslbp lib_codebook_assign lib_he_assign
       lib_quelt_timer lib_quelt_log)
