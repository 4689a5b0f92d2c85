vimo_test(svc_engine_fixture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_fixture_test.cpp
  MODULES svc_config2 lib_codebook lib_quelt lib_image_io lib_local_desc_list)
