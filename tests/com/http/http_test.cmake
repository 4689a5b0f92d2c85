vimo_test(svc_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp
  MODULES svc_http svc_core svc_repository2 svc_ivf svc_config2 lib_image_io
  LIBS PkgConfig::LIBXML2 PkgConfig::CURL)
