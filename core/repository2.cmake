find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LIBXML2)
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0)
endif()
vimo_module(svc_repository2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/repository2.cpp
  DEPS svc_ivf svc_dir_lock svc_config2 svc_log lib_codebook LIBS PkgConfig::LIBXML2)
