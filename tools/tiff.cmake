find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::TIFF)
  pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET GLOBAL libtiff-4)
endif()
vimo_module(svc_tiff SOURCES ${CMAKE_CURRENT_LIST_DIR}/tiff.cpp DEPS svc_tiff_mfs svc_jpeg svc_log
  LIBS PkgConfig::TIFF)
