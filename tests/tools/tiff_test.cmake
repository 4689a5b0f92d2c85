vimo_test(svc_tiff_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tiff_test.cpp MODULES svc_tiff)
