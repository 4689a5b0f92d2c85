vimo_module(lib_maxima_detector SOURCES ${CMAKE_CURRENT_LIST_DIR}/maxima_detector.cpp
  DEPS lib_local_desc_list lib_image_opts lib_image_pyramid lib_cpu_members)
