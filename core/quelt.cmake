vimo_module(svc_quelt SOURCES ${CMAKE_CURRENT_LIST_DIR}/quelt.cpp
  DEPS svc_repository2 svc_ivf svc_engine_settings svc_config2 svc_log lib_quelt lib_codebook
       lib_codebook_build lib_local_desc_list LIBS PkgConfig::LIBXML2)
