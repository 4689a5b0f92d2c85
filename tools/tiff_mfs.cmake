vimo_module(svc_tiff_mfs SOURCES ${CMAKE_CURRENT_LIST_DIR}/tiff_mfs.cpp LIBS PkgConfig::TIFF)
