vimo_module(svc_repository SOURCES ${CMAKE_CURRENT_LIST_DIR}/repository.cpp DEPS svc_config svc_repository2 svc_string
  LIBS PkgConfig::LIBXML2)
