vimo_module(lib_ivf SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf.cpp
  DEPS lib_ivf_opts lib_ivf_layer lib_local_desc_list lib_geomfilter lib_quelt_log)
vimo_module(lib_ivf_opts SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_opts.cpp
  DEPS lib_ivf lib_local_desc_list lib_quelt_log lib_cpu_members)
vimo_module(lib_ivf_layer SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_layer.cpp
  DEPS lib_ivf lib_quelt_log LIBS PkgConfig::LIBXML2)
vimo_module(lib_ivf_add SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_add.cpp
  DEPS lib_ivf lib_ivf_opts lib_ivf_layer lib_ivf_recover lib_local_desc_selector lib_quelt_log)
vimo_module(lib_ivf_query SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_query.cpp
  DEPS lib_ivf lib_ivf_opts lib_ivf_layer lib_local_desc_selector lib_geomfilter lib_quelt_log
  lib_cpu_members)
