vimo_module(lib_convolution SOURCES ${CMAKE_CURRENT_LIST_DIR}/convolution.cpp DEPS lib_image lib_quelt_log)
vimo_module(lib_cut_gauss_filter SOURCES ${CMAKE_CURRENT_LIST_DIR}/cut_gauss_filter.cpp
  DEPS lib_convolution lib_image lib_quelt_log)
vimo_module(lib_gauss_table SOURCES ${CMAKE_CURRENT_LIST_DIR}/gauss_table.cpp DEPS lib_image lib_quelt_log)
