set(_t ${CMAKE_CURRENT_LIST_DIR})
vimo_test(lib_filter_test SOURCES ${_t}/filter_test.cpp MODULES lib_filter)
vimo_test(lib_tile_filter_test SOURCES ${_t}/tile_filter_test.cpp
  MODULES lib_tile lib_tile_filter lib_tile_filter_asm lib_filter)
vimo_test(lib_tile_asm_test SOURCES ${_t}/tile_asm_test.cpp MODULES lib_tile_asm lib_tile)
vimo_test(lib_kernel_test SOURCES ${_t}/kernel_test.cpp MODULES lib_kernel lib_image lib_harris lib_hessian lib_harris_laplace)
vimo_test(lib_operand_list_test SOURCES ${_t}/operand_list_test.cpp MODULES lib_operand_list)
vimo_test(lib_operand_preprocess_test SOURCES ${_t}/operand_preprocess_test.cpp
  MODULES lib_kernel lib_operand_tree lib_garbage_collector
  lib_harris lib_hessian lib_harris_laplace)
