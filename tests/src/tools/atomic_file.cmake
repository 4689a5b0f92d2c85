vimo_test(lib_atomic_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/atomic_file_test.cpp
  MODULES lib_atomic_file)
