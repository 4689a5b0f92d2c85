vimo_test(svc_http_multipart_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/multipart_test.cpp
  MODULES svc_http_multipart)
vimo_test(svc_http_escape_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/html_escape_test.cpp
  MODULES svc_http_escape LIBS PkgConfig::LIBXML2)
