if(NOT TARGET PkgConfig::CIVETWEB)
  # Quiet: without a pkg-config file the library is found below.
  pkg_check_modules(CIVETWEB QUIET IMPORTED_TARGET GLOBAL civetweb)
endif()
if(NOT TARGET PkgConfig::CIVETWEB)
  # The Debian package ships no pkg-config file in every version.
  find_library(CIVETWEB_LIBRARY civetweb REQUIRED)
  message(STATUS "Found civetweb: ${CIVETWEB_LIBRARY}")
  add_library(vimo_civetweb INTERFACE)
  target_link_libraries(vimo_civetweb INTERFACE ${CIVETWEB_LIBRARY})
  set(_civetweb vimo_civetweb)
else()
  set(_civetweb PkgConfig::CIVETWEB)
endif()
# The engine modules the handlers hand their work to are linked by whoever
# links the front end together with the engine.
vimo_module(svc_http SOURCES ${CMAKE_CURRENT_LIST_DIR}/http.cpp ${CMAKE_CURRENT_LIST_DIR}/callbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  DEPS svc_http_multipart svc_http_escape svc_http_assets svc_ivf_store svc_xslt svc_config2 svc_engine_settings svc_vimo_data_client svc_settings
    svc_log svc_images svc_time svc_string svc_xml lib_quelt_timer
  LIBS PkgConfig::LIBXML2 PkgConfig::LIBXSLT ${_civetweb})
