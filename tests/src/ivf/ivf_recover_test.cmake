vimo_test(lib_ivf_recover_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_recover_test.cpp
  MODULES lib_ivf_recover lib_ivf_read lib_ivf_save lib_ivf_add)
