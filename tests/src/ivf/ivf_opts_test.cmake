vimo_test(lib_ivf_opts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_opts_test.cpp
  MODULES lib_ivf_opts lib_ivf_add lib_cpu_members)
