vimo_module(svc_xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml.cpp LIBS PkgConfig::LIBXML2)
