vimo_test(lib_detectors_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/detectors_test.cpp
  MODULES lib_harris lib_hessian lib_harris_laplace lib_image_io)
