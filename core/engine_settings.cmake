vimo_module(svc_engine_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_settings.cpp
  DEPS svc_config2 svc_log LIBS PkgConfig::LIBXML2)
