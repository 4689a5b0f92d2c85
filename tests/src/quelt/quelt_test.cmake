vimo_test(lib_quelt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quelt_test.cpp
  MODULES lib_quelt lib_codebook_build lib_image_io lib_image_opts)
vimo_test(lib_pipeline_digest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_digest_test.cpp
  MODULES lib_quelt lib_image_io)
