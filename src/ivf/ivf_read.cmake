vimo_module(lib_ivf_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_read.cpp
  DEPS lib_ivf lib_ivf_save lib_ivf_recover lib_ivf_layer lib_local_desc_list lib_quelt_log)
