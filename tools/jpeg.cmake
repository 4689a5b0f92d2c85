find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::GD)
  pkg_check_modules(GD REQUIRED IMPORTED_TARGET GLOBAL gdlib)
endif()
if(NOT TARGET PkgConfig::EXIF)
  pkg_check_modules(EXIF REQUIRED IMPORTED_TARGET GLOBAL libexif)
endif()
if(NOT TARGET PkgConfig::JPEG)
  pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET GLOBAL libjpeg)
endif()
vimo_module(svc_jpeg SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg.cpp
  DEPS lib_image lib_image_opts svc_log
  LIBS PkgConfig::GD PkgConfig::EXIF PkgConfig::JPEG)
