vimo_test(svc_quelt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quelt_test.cpp
  MODULES svc_quelt lib_image_io)
