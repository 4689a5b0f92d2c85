# The pages in headless Chromium (Debian chromium, chromium-driver and
# python3-selenium); skipped (status 77) when one of them is missing.
# Screenshots of a failed test go to browser/screenshots in this build tree.
add_test(NAME browser_pages
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/browser_test.py
    --instance $<TARGET_FILE:vimo_test_instance> --out ${CMAKE_CURRENT_BINARY_DIR}/browser)
set_tests_properties(browser_pages PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 PROCESSORS 2
  LABELS "browser;threaded")
