vimo_module(svc_kernel_base SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_base.cpp DEPS svc_message svc_log)
