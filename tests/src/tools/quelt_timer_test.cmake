vimo_test(lib_quelt_timer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quelt_timer_test.cpp
  MODULES lib_quelt_timer)
