vimo_module(lib_local_desc_selector SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_desc_selector.cpp
  DEPS lib_local_desc_list lib_quelt_log)
