vimo_test(lib_ivf_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_test.cpp
  MODULES lib_ivf lib_ivf_add lib_ivf_query)
