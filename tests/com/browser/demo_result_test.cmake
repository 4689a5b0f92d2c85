# The demo's result page (thumbnails, whole ids, weak-match marks, "no
# match") in headless Chromium, on the test instance; skipped like the page
# tests when Chromium or its driver is missing.
add_test(NAME browser_demo_result
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/demo_result_test.py
    --instance $<TARGET_FILE:vimo_test_instance> --out ${CMAKE_CURRENT_BINARY_DIR}/demo_result)
set_tests_properties(browser_demo_result PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 PROCESSORS 2
  LABELS "browser;threaded")
