vimo_test(image_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp MODULES lib_image_list)
