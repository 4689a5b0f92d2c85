vimo_module(svc_worker_pool SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_pool.cpp DEPS svc_log)
