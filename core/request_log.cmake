vimo_module(svc_request_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_log.cpp
  DEPS svc_config2 svc_vimo_data_client svc_xml svc_xslt svc_log LIBS PkgConfig::LIBXSLT PkgConfig::LIBXML2)
