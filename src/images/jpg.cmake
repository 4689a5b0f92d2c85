vimo_module(lib_jpg SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpg.cpp DEPS lib_image LIBS PkgConfig::JPEG)
