vimo_test(svc_command_line_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp
  MODULES svc_command_line)
