vimo_test(svc_xml_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_test.cpp MODULES svc_xml LIBS PkgConfig::LIBXSLT)
