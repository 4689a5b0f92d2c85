vimo_module(lib_pnm SOURCES ${CMAKE_CURRENT_LIST_DIR}/pnm.cpp DEPS lib_image)
