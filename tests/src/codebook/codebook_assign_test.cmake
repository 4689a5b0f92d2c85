vimo_test(lib_codebook_assign_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codebook_assign_test.cpp
  MODULES lib_codebook_assign lib_codebook)
