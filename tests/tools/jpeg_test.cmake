vimo_test(svc_jpeg_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_test.cpp MODULES svc_jpeg
  LIBS PkgConfig::GD)
