vimo_test(lib_local_desc_list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_desc_list_test.cpp
  MODULES lib_local_desc_list)
