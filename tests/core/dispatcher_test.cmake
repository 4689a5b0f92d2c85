vimo_test(svc_dispatcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
  MODULES svc_dispatcher svc_kernel_base)
