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
# The pages and the one writer of answers: no engine, testable alone.
vimo_module(svc_http_pages SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages.cpp
  DEPS svc_http_escape svc_http_assets svc_settings svc_log svc_images
  LIBS ${_civetweb})
vimo_module(svc_http_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  DEPS svc_http_multipart svc_http_pages svc_log LIBS ${_civetweb})
# The request handlers, by concern. The engine modules they hand their work
# to are linked by whoever links the front end together with the engine.
vimo_module(svc_http_handler_support SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_support.cpp
  DEPS svc_http_pages svc_http_request svc_images svc_string svc_log LIBS ${_civetweb})
vimo_module(svc_http_search SOURCES ${CMAKE_CURRENT_LIST_DIR}/callbacks_search.cpp
  DEPS svc_http_handler_support svc_xslt svc_xml svc_config2 svc_engine_settings svc_vimo_data_client svc_settings
    svc_log lib_quelt_timer
  LIBS PkgConfig::LIBXML2 PkgConfig::LIBXSLT ${_civetweb})
vimo_module(svc_http_entries SOURCES ${CMAKE_CURRENT_LIST_DIR}/callbacks_entries.cpp
  DEPS svc_http_handler_support svc_config2 svc_settings svc_images svc_time LIBS PkgConfig::LIBXML2 ${_civetweb})
vimo_module(svc_http_admin SOURCES ${CMAKE_CURRENT_LIST_DIR}/callbacks_admin.cpp
  DEPS svc_http_handler_support svc_ivf_store svc_config2 svc_vimo_data_client svc_log
  LIBS PkgConfig::LIBXML2 ${_civetweb})
# Where the server listens, and the IPv6 listener.
vimo_module(svc_http_listen SOURCES ${CMAKE_CURRENT_LIST_DIR}/listen.cpp LIBS PkgConfig::CURL)
vimo_module(svc_http SOURCES ${CMAKE_CURRENT_LIST_DIR}/http.cpp ${CMAKE_CURRENT_LIST_DIR}/callbacks_pages.cpp
  DEPS svc_http_pages svc_http_request svc_http_search svc_http_entries svc_http_admin svc_http_listen svc_config2
    svc_vimo_data_client svc_settings svc_log svc_time
  LIBS PkgConfig::LIBXML2 ${_civetweb})
