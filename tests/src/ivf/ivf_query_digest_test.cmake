vimo_test(lib_ivf_query_digest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_query_digest_test.cpp
  MODULES lib_ivf_query lib_ivf_add lib_ivf_layer lib_cpu_members)
