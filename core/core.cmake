vimo_module(svc_core SOURCES ${CMAKE_CURRENT_LIST_DIR}/core.cpp
  DEPS svc_stop_signal svc_dispatcher svc_kernel svc_task_kind svc_message lib_local_desc_list lib_quelt lib_ivf_query)
