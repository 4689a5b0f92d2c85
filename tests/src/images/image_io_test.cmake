vimo_test(lib_image_io_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_io_test.cpp MODULES lib_image_io)
