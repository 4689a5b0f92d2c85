vimo_module(svc_jpeg SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg.cpp
  DEPS lib_image lib_image_opts svc_log
  LIBS PkgConfig::GD PkgConfig::EXIF PkgConfig::JPEG)
