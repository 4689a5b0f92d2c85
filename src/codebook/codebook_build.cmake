vimo_module(lib_codebook_build SOURCES ${CMAKE_CURRENT_LIST_DIR}/codebook_build.cpp
  DEPS lib_codebook lib_codebook_assign lib_he_assign lib_kmeans lib_quelt_log lib_local_desc_list)
