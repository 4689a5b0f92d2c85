vimo_module(svc_command_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp DEPS svc_manager svc_stop_signal svc_log)

add_executable(vimo_manager ${CMAKE_CURRENT_LIST_DIR}/vimo_manager.cpp)
vimo_link(vimo_manager svc_command_line svc_manager svc_http svc_settings lib_image_list)
target_link_libraries(vimo_manager PRIVATE PkgConfig::LIBXML2 PkgConfig::CURL)
set_target_properties(vimo_manager PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
