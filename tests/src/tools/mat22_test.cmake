vimo_test(lib_mat22_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mat22_test.cpp MODULES lib_mat22)
