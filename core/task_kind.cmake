vimo_module(svc_task_kind SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_kind.cpp
  DEPS lib_local_desc_list lib_quelt lib_ivf_query)
