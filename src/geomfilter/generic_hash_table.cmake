vimo_module(lib_generic_hash_table SOURCES ${CMAKE_CURRENT_LIST_DIR}/generic_hash_table.cpp
  DEPS lib_quelt_log)
