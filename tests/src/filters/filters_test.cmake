set(_t ${CMAKE_CURRENT_LIST_DIR})
vimo_test(lib_filter_test SOURCES ${_t}/filter_test.cpp MODULES lib_filter)
vimo_test(lib_tile_filter_test SOURCES ${_t}/tile_filter_test.cpp
  MODULES lib_tile lib_tile_filter lib_tile_filter_asm lib_filter)
