vimo_module(svc_engine_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_settings.cpp
  DEPS svc_config2 svc_config_keys svc_log lib_ivf lib_ivf_opts LIBS PkgConfig::LIBXML2)
