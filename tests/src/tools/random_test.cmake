vimo_test(lib_random_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/random_test.cpp MODULES lib_random)
