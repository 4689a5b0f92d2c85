vimo_test(lib_geomfilter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/geomfilter_test.cpp
  MODULES lib_geomfilter lib_local_desc_list)
