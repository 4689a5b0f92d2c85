vimo_test(subcommands_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/subcommands_test.cpp
  MODULES svc_config2 svc_dir_lock lib_image_io svc_jpeg LIBS PkgConfig::CURL)
add_dependencies(subcommands_test vimo_manager)
