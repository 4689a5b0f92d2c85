vimo_test(svc_xslt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/xslt_test.cpp MODULES svc_xslt
  LIBS PkgConfig::LIBXSLT PkgConfig::LIBXML2)
