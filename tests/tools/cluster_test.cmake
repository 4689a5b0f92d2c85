vimo_test(svc_cluster_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cluster_test.cpp MODULES svc_cluster)
