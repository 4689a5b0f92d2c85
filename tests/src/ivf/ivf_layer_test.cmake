vimo_test(lib_ivf_layer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_layer_test.cpp
  MODULES lib_ivf_layer lib_ivf_add)
