vimo_module(lib_blas_threads SOURCES ${CMAKE_CURRENT_LIST_DIR}/blas_threads.cpp
  LIBS PkgConfig::OPENBLAS)
