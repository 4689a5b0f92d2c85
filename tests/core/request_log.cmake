vimo_test(svc_request_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_log_test.cpp
  MODULES svc_request_log svc_core svc_kernel svc_repository2 svc_config2 svc_vimo_data_client svc_settings
  LIBS PkgConfig::LIBXML2
  # The Core it drives runs kernel and dispatcher threads.
  LABELS threaded)
