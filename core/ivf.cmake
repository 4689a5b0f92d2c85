vimo_module(svc_ivf SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf.cpp
  DEPS svc_config2 svc_engine_settings svc_log lib_ivf lib_ivf_opts lib_ivf_add lib_ivf_query lib_ivf_read LIBS PkgConfig::LIBXML2)
