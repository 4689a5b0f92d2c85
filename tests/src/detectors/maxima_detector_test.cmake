vimo_test(lib_maxima_detector_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/maxima_detector_test.cpp
  MODULES lib_maxima_detector)
