vimo_module(svc_tiff SOURCES ${CMAKE_CURRENT_LIST_DIR}/tiff.cpp DEPS svc_tiff_mfs svc_jpeg svc_log
  LIBS PkgConfig::TIFF)
