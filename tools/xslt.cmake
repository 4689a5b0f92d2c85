vimo_module(svc_xslt SOURCES ${CMAKE_CURRENT_LIST_DIR}/xslt.cpp LIBS PkgConfig::LIBXSLT)
