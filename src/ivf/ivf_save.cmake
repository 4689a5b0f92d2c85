vimo_module(lib_ivf_save SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_save.cpp
  DEPS lib_ivf lib_local_desc_list lib_quelt_log)
