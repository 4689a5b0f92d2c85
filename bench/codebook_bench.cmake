add_executable(codebook_bench ${CMAKE_CURRENT_LIST_DIR}/codebook_bench.cpp)
vimo_link(codebook_bench lib_codebook_build lib_codebook_assign lib_he_assign lib_codebook
  lib_local_desc_list lib_quelt_log)
target_link_libraries(codebook_bench PRIVATE benchmark::benchmark PkgConfig::OPENBLAS)
set_target_properties(codebook_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
