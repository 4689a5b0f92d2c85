vimo_module(lib_quelt_timer SOURCES ${CMAKE_CURRENT_LIST_DIR}/quelt_timer.cpp DEPS lib_quelt_log)
