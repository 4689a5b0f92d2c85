vimo_module(lib_geomfilter SOURCES ${CMAKE_CURRENT_LIST_DIR}/geomfilter.cpp
  DEPS lib_geometry lib_generic_hash_table lib_fast_alloc lib_quelt_log lib_local_desc_list lib_cpu_members)
