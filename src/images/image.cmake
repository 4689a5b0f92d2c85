vimo_module(lib_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/image.cpp DEPS lib_quelt_log)
vimo_module(lib_image_list SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_list.cpp DEPS lib_image)
