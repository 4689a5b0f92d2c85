vimo_module(svc_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings.cpp LIBS PkgConfig::CURL)
