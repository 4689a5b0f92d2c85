vimo_module(svc_ivf_store SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_store.cpp
  DEPS svc_ivf svc_repository2 svc_config2 svc_vimo_data_client svc_log lib_ivf_read lib_ivf_save lib_ivf_recover lib_atomic_file
  LIBS PkgConfig::LIBXML2)
