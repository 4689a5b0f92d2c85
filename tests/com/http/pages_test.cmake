vimo_test(svc_http_pages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_test.cpp
  MODULES svc_http_pages LIBS PkgConfig::LIBXML2)
