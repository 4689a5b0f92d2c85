vimo_test(subcommands_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/subcommands_test.cpp
  MODULES svc_config2 svc_dir_lock lib_image_io svc_jpeg LIBS PkgConfig::CURL
  # Each case runs the program several times; under ThreadSanitizer on a
  # busy machine one case can take minutes.
  TIMEOUT 1500)
add_dependencies(subcommands_test vimo_manager)
