vimo_test(lib_local_desc_selector_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_desc_selector_test.cpp
  MODULES lib_local_desc_selector)
