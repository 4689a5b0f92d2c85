vimo_module(svc_http_multipart SOURCES ${CMAKE_CURRENT_LIST_DIR}/multipart.cpp DEPS svc_log)
vimo_module(svc_http_escape SOURCES ${CMAKE_CURRENT_LIST_DIR}/html_escape.cpp)
