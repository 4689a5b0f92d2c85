vimo_test(lib_ivf_add_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_add_test.cpp
  MODULES lib_ivf_add)
