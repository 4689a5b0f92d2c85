vimo_module(svc_xslt SOURCES ${CMAKE_CURRENT_LIST_DIR}/xslt.cpp DEPS svc_xml LIBS PkgConfig::LIBXSLT PkgConfig::LIBXML2)
