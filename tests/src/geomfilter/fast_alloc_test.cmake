vimo_test(lib_fast_alloc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fast_alloc_test.cpp
  MODULES lib_fast_alloc)
