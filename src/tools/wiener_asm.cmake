# Delivered as an object module only: the program does not link it.
vimo_module(lib_wiener_asm SOURCES ${CMAKE_CURRENT_LIST_DIR}/wiener_asm.cpp OPTIONS -msse3)
