vimo_module(svc_dir_lock SOURCES ${CMAKE_CURRENT_LIST_DIR}/dir_lock.cpp)
