vimo_module(lib_log_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_line.cpp)
vimo_module(lib_quelt_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/quelt_log.cpp DEPS lib_log_line)
