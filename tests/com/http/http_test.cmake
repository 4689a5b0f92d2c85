vimo_test(svc_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp
  MODULES svc_http svc_core svc_repository2 svc_ivf svc_config2 lib_image_io
  LIBS PkgConfig::LIBXML2 PkgConfig::CURL)

# The browser test's driver (puppeteer-core, pinned with its lock file),
# installed into the build tree; the test runs Debian's Chromium with it.
set(_browser_src ${CMAKE_CURRENT_LIST_DIR}/browser)
set(_browser_npm ${CMAKE_CURRENT_BINARY_DIR}/browser)
add_custom_command(
  OUTPUT ${_browser_npm}/installed.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_browser_npm}
  COMMAND ${CMAKE_COMMAND} -E copy ${_browser_src}/package.json ${_browser_src}/package-lock.json ${_browser_npm}/
  COMMAND ${VIMO_NPM} ci --no-audit --no-fund --ignore-scripts --loglevel=error --prefix ${_browser_npm}
  COMMAND ${CMAKE_COMMAND} -E touch ${_browser_npm}/installed.stamp
  DEPENDS ${_browser_src}/package.json ${_browser_src}/package-lock.json
  COMMENT "npm: installing the browser test driver")
add_custom_target(svc_http_browser_npm DEPENDS ${_browser_npm}/installed.stamp)
add_dependencies(svc_http_test svc_http_browser_npm)
