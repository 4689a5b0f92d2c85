find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LIBXML2)
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0)
endif()
vimo_module(svc_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config.cpp DEPS svc_string svc_log
  LIBS PkgConfig::LIBXML2)
