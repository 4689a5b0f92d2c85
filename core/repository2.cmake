vimo_module(svc_repository2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/repository2.cpp
  DEPS svc_ivf svc_dir_lock svc_config2 svc_log lib_codebook LIBS PkgConfig::LIBXML2)
