vimo_test(lib_image_draw_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_draw_test.cpp MODULES lib_image_draw)
