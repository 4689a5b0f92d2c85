find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LAPACKE)
  pkg_check_modules(LAPACKE REQUIRED IMPORTED_TARGET GLOBAL lapacke)
endif()
vimo_module(lib_geometry SOURCES ${CMAKE_CURRENT_LIST_DIR}/geometry.cpp
  DEPS lib_quelt_log lib_local_desc lib_blas_threads LIBS PkgConfig::LAPACKE)
