find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LIBXML2)
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0)
endif()
if(NOT TARGET PkgConfig::LIBXSLT)
  pkg_check_modules(LIBXSLT REQUIRED IMPORTED_TARGET GLOBAL libxslt)
endif()
vimo_module(svc_request_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_log.cpp
  DEPS svc_config2 svc_vimo_data_client svc_xml svc_xslt svc_log LIBS PkgConfig::LIBXSLT PkgConfig::LIBXML2)
