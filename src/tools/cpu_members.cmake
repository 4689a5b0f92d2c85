vimo_module(lib_cpu_members SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpu_members.cpp)
