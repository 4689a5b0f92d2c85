find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LIBXML2)
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0)
endif()
vimo_module(svc_engine_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_settings.cpp
  DEPS svc_config2 svc_log LIBS PkgConfig::LIBXML2)
