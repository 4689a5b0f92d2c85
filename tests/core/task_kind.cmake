vimo_test(svc_task_kind_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_kind_test.cpp MODULES svc_task_kind lib_image_io)
