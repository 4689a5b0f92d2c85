vimo_module(svc_cluster SOURCES ${CMAKE_CURRENT_LIST_DIR}/cluster.cpp DEPS lib_blas_threads LIBS PkgConfig::OPENBLAS)
