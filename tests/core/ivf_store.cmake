vimo_test(svc_ivf_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_store_test.cpp
  MODULES svc_ivf_store svc_settings lib_image_io LIBS PkgConfig::CURL)
