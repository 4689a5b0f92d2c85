vimo_module(svc_config2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/config2.cpp
  DEPS svc_config_document svc_config_keys svc_xslt svc_log LIBS PkgConfig::LIBXML2)
