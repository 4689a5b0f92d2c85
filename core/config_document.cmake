vimo_module(svc_config_document SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_document.cpp
  DEPS svc_config_keys svc_xml svc_xslt svc_vimo_data_client svc_time svc_log LIBS PkgConfig::LIBXML2)
