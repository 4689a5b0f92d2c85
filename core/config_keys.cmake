vimo_module(svc_config_keys SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_keys.cpp LIBS PkgConfig::LIBXML2)
