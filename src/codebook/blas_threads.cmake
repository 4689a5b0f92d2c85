find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::OPENBLAS)
  pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET GLOBAL openblas)
endif()
vimo_module(lib_blas_threads SOURCES ${CMAKE_CURRENT_LIST_DIR}/blas_threads.cpp
  LIBS PkgConfig::OPENBLAS)
