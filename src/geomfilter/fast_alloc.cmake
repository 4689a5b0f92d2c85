vimo_module(lib_fast_alloc SOURCES ${CMAKE_CURRENT_LIST_DIR}/fast_alloc.cpp)
