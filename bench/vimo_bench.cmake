add_executable(vimo_bench ${CMAKE_CURRENT_LIST_DIR}/vimo_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vimo_bench_extract.cpp ${CMAKE_CURRENT_LIST_DIR}/vimo_bench_words.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vimo_bench_retrieval.cpp ${CMAKE_CURRENT_LIST_DIR}/ivf_bench_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vimo_bench_engine.cpp)
vimo_link(vimo_bench lib_image_io lib_quelt_log
  lib_harris lib_local_desc_selector lib_grad_ori_multiple lib_cslbp lib_image_opts
  lib_quelt lib_codebook_build lib_cpu_members
  lib_ivf_add lib_ivf_query svc_config2 svc_engine_settings svc_prepare svc_core lib_ivf_save lib_ivf_read)
set_target_properties(vimo_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
