vimo_module(lib_ivf_recover SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_recover.cpp
  DEPS lib_ivf lib_ivf_add lib_local_desc_list lib_quelt_log lib_atomic_file)
