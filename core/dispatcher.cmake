vimo_module(svc_dispatcher SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
  DEPS svc_kernel_base svc_message svc_log)
