vimo_module(lib_cslbp_asm SOURCES ${CMAKE_CURRENT_LIST_DIR}/cslbp_asm.cpp)
vimo_module(lib_cslbp SOURCES ${CMAKE_CURRENT_LIST_DIR}/cslbp.cpp
  DEPS lib_cslbp_asm lib_cpu_members lib_image_pyramid lib_local_desc_list lib_local_desc lib_image lib_mat22 lib_quelt_log)
