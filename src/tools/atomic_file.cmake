vimo_module(lib_atomic_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/atomic_file.cpp)
