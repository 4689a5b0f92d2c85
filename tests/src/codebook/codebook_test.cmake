vimo_test(lib_codebook_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codebook_test.cpp
  MODULES lib_codebook lib_codebook_assign)
