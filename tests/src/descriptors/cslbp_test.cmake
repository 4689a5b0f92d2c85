vimo_test(lib_cslbp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cslbp_test.cpp MODULES lib_cslbp)
