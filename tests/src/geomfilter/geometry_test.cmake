vimo_test(lib_geometry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/geometry_test.cpp
  MODULES lib_geometry)
