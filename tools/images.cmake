vimo_module(svc_images SOURCES ${CMAKE_CURRENT_LIST_DIR}/images.cpp DEPS svc_jpeg)
