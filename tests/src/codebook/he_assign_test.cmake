vimo_test(lib_he_assign_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/he_assign_test.cpp
  MODULES lib_he_assign lib_codebook lib_codebook_assign)
