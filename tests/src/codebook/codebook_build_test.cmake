vimo_test(lib_codebook_build_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codebook_build_test.cpp
  MODULES lib_codebook_build)
