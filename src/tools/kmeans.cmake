vimo_module(lib_kmeans SOURCES ${CMAKE_CURRENT_LIST_DIR}/kmeans.cpp
  DEPS lib_codebook lib_blas_threads lib_quelt_log LIBS PkgConfig::OPENBLAS)
