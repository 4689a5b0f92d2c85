find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::OPENBLAS)
  pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET GLOBAL openblas)
endif()
vimo_module(lib_kmeans SOURCES ${CMAKE_CURRENT_LIST_DIR}/kmeans.cpp
  DEPS lib_codebook lib_blas_threads lib_quelt_log LIBS PkgConfig::OPENBLAS)
