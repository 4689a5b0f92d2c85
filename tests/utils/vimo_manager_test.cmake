vimo_test(vimo_manager_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vimo_manager_test.cpp)
add_dependencies(vimo_manager_test vimo_manager)
