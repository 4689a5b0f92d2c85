vimo_test(svc_stop_signal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stop_signal_test.cpp
  MODULES svc_stop_signal lib_image_io)
