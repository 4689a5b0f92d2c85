add_executable(vimo_manager ${CMAKE_CURRENT_LIST_DIR}/vimo_manager.cpp)
vimo_link(vimo_manager svc_log lib_image_list)
set_target_properties(vimo_manager PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
