vimo_module(lib_image_io SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_io.cpp DEPS lib_jpg lib_pnm lib_tiff)
