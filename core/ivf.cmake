find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LIBXML2)
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0)
endif()
vimo_module(svc_ivf SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf.cpp
  DEPS svc_config2 svc_log lib_ivf lib_ivf_opts lib_ivf_add lib_ivf_query lib_ivf_read LIBS PkgConfig::LIBXML2)
