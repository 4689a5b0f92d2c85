vimo_module(lib_local_desc SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_desc.cpp DEPS lib_quelt_log lib_mat22)
vimo_module(lib_local_desc_list SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_desc_list.cpp DEPS lib_local_desc)
