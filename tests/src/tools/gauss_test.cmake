vimo_test(lib_cut_gauss_filter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gauss_test.cpp
  MODULES lib_cut_gauss_filter lib_gauss_table lib_convolution)
