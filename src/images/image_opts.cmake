vimo_module(lib_image_opts SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_opts.cpp DEPS lib_image lib_cpu_members)
