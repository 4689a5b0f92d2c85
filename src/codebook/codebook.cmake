vimo_module(lib_codebook SOURCES ${CMAKE_CURRENT_LIST_DIR}/codebook.cpp
  DEPS lib_quelt_log lib_codebook_assign lib_blas_threads LIBS PkgConfig::OPENBLAS)
