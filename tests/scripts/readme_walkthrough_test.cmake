# The README's walkthrough, run as written on the fixture photographs: data
# server, settings, feed, codebook, create_new, set_param, build_ivf, start,
# a search, score. About ten seconds. It trains its codebook with the
# benchmark tool, so it needs the benchmarks built.
if(VIMO_BENCH)
  add_test(NAME readme_walkthrough
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/readme_walkthrough_test.py
      ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_tests_properties(readme_walkthrough PROPERTIES TIMEOUT 300 PROCESSORS 2)
endif()
