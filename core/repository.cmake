find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LIBXML2)
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0)
endif()
vimo_module(svc_repository SOURCES ${CMAKE_CURRENT_LIST_DIR}/repository.cpp DEPS svc_config svc_repository2 svc_string
  LIBS PkgConfig::LIBXML2)
