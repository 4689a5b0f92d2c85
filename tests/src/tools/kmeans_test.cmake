vimo_test(lib_kmeans_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kmeans_test.cpp MODULES lib_kmeans)
# The test fails a chosen thread start through its own pthread_create wrapper.
target_link_options(lib_kmeans_test PRIVATE -Wl,--wrap=pthread_create)
