vimo_module(svc_vimo_data_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/vimo_data_client.cpp
  DEPS svc_xml svc_settings svc_log LIBS PkgConfig::CURL PkgConfig::LIBXML2 PkgConfig::LIBCRYPTO)
