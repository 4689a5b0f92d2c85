# A hostile client against a real test instance (Python, standard library):
# refused images, forms of too many parts, memory over repeated large
# bodies, requests back to the instance, rebound host names, a recursive
# stylesheet, forged log lines, clients that stop sending or trickle, bodies
# past the total being received, uploads cut or refused on every route
# (their count given back), the peak memory of many large uploads at once,
# browser requests from other local origins and fetches of other local
# servers.
# The peak memory of many large uploads at once is not checked under the
# sanitizers, whose allocators hold freed memory back.
if(VIMO_SANITIZE)
  set(_hostile_peak -1)
else()
  set(_hostile_peak 600)
endif()
add_test(NAME hostile_client
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/hostile_client_test.py
    --instance $<TARGET_FILE:vimo_test_instance> --peak-growth-mib ${_hostile_peak})
set_tests_properties(hostile_client PROPERTIES TIMEOUT 300 PROCESSORS 2 LABELS "threaded")
