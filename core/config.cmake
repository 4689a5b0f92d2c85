vimo_module(svc_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config.cpp DEPS svc_string svc_log
  LIBS PkgConfig::LIBXML2)
