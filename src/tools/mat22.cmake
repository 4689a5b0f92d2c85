vimo_module(lib_mat22 SOURCES ${CMAKE_CURRENT_LIST_DIR}/mat22.cpp)
