vimo_test(lib_second_moment_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/second_moment_test.cpp
  MODULES lib_second_moment lib_image_opts)
