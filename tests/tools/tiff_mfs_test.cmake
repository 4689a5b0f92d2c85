vimo_test(svc_tiff_mfs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tiff_mfs_test.cpp MODULES svc_tiff_mfs)
