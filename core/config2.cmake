find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LIBXML2)
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0)
endif()
vimo_module(svc_config2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/config2.cpp
  DEPS svc_config_document svc_config_keys LIBS PkgConfig::LIBXML2)
