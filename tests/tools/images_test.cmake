vimo_test(svc_images_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/images_test.cpp MODULES svc_images)
