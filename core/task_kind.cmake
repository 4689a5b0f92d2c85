vimo_module(svc_task_kind SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_kind.cpp
  DEPS svc_kernel lib_local_desc_list lib_ivf_query)
