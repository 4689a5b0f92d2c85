find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::CURL)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
endif()
if(NOT TARGET PkgConfig::LIBXML2)
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0)
endif()
vimo_module(svc_vimo_data_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/vimo_data_client.cpp
  DEPS svc_xml svc_settings svc_log LIBS PkgConfig::CURL PkgConfig::LIBXML2)
