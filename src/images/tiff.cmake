vimo_module(lib_tiff SOURCES ${CMAKE_CURRENT_LIST_DIR}/tiff.cpp DEPS lib_image LIBS PkgConfig::TIFF)
