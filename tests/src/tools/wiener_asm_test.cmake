vimo_test(lib_wiener_asm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wiener_asm_test.cpp
  MODULES lib_wiener_asm lib_cslbp)
