# Delivered as an object module only: the program does not link it.
vimo_module(lib_image_draw SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_draw.cpp DEPS lib_image)
