vimo_module(lib_geometry SOURCES ${CMAKE_CURRENT_LIST_DIR}/geometry.cpp
  DEPS lib_quelt_log lib_local_desc lib_blas_threads LIBS PkgConfig::LAPACKE)
