vimo_module(svc_prepare SOURCES ${CMAKE_CURRENT_LIST_DIR}/prepare.cpp
  DEPS svc_core svc_worker_pool svc_quelt svc_ivf svc_repository2 svc_engine_settings svc_config2 svc_log
       lib_local_desc_list lib_quelt LIBS PkgConfig::LIBXML2)
