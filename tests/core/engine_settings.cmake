vimo_test(svc_engine_settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_settings_test.cpp
  MODULES svc_engine_settings lib_image_io lib_quelt)
