vimo_module(lib_he_assign SOURCES ${CMAKE_CURRENT_LIST_DIR}/he_assign.cpp
  DEPS lib_codebook lib_blas_threads lib_random lib_quelt_log lib_local_desc_list
  LIBS PkgConfig::OPENBLAS)
