vimo_test(svc_ivf_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_test.cpp
  MODULES svc_ivf lib_ivf_save lib_ivf_read lib_ivf_recover lib_image_io)
