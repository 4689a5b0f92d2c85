vimo_module(svc_local_search SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_search.cpp
  DEPS svc_core svc_worker_pool svc_engine_settings svc_vimo_data_client svc_log lib_quelt LIBS PkgConfig::LIBXML2)
vimo_module(svc_manager SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager.cpp
  DEPS svc_local_search svc_prepare svc_core svc_ivf svc_ivf_store svc_stop_signal svc_quelt svc_repository2 svc_config2
       svc_config_document svc_http_listen svc_dir_lock svc_vimo_data_client svc_settings svc_string svc_xml svc_log
  LIBS PkgConfig::LIBXML2)
