vimo_module(lib_random SOURCES ${CMAKE_CURRENT_LIST_DIR}/random.cpp)
