# The short run of the load benchmark (bench/http_load.py): 300 connections
# for a few seconds against the search, list and add routes; no wrong answer,
# no hang, memory flat (not checked under the sanitizers, whose allocators
# hold freed memory back), the instance still answering.
if(VIMO_SANITIZE)
  set(_load_rss -1)
else()
  set(_load_rss 64)
endif()
add_test(NAME http_load_short
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/bench/http_load.py --short
    --instance $<TARGET_FILE:vimo_test_instance> --rss-growth-mb ${_load_rss}
    --log ${CMAKE_CURRENT_BINARY_DIR}/http_load_instance.log)
set_tests_properties(http_load_short PROPERTIES TIMEOUT 600 PROCESSORS 4 LABELS "load;threaded")
