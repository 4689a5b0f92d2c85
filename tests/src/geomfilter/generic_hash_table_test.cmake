vimo_test(lib_generic_hash_table_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/generic_hash_table_test.cpp
  MODULES lib_generic_hash_table)
