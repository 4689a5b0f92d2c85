vimo_test(lib_image_pyramid_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_pyramid_test.cpp
  MODULES lib_image_pyramid)
