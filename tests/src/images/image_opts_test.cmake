vimo_test(lib_image_opts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_opts_test.cpp MODULES lib_image_opts)
