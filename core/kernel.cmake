vimo_module(svc_kernel SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel.cpp
  DEPS svc_kernel_base svc_task_kind svc_request_log svc_quelt svc_ivf svc_repository2 svc_engine_settings
       svc_images svc_log lib_image_opts lib_local_desc_list lib_quelt_timer lib_quelt lib_ivf_query
  LIBS PkgConfig::LIBCRYPTO)
