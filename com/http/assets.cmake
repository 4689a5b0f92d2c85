# The browser scripts and styles of the pages: npm installs the pinned
# packages into the build tree, and a generated source holds them, with the
# page scripts and styles written beside this file, as text.
find_program(VIMO_NPM npm REQUIRED)
find_program(VIMO_NODE node REQUIRED)
set(_assets_src ${CMAKE_CURRENT_LIST_DIR}/assets)
set(_assets_npm ${CMAKE_CURRENT_BINARY_DIR}/npm)
add_custom_command(
  OUTPUT ${_assets_npm}/installed.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_assets_npm}
  COMMAND ${CMAKE_COMMAND} -E copy ${_assets_src}/package.json ${_assets_src}/package-lock.json ${_assets_npm}/
  COMMAND ${VIMO_NPM} ci --no-audit --no-fund --ignore-scripts --loglevel=error --prefix ${_assets_npm}
  COMMAND ${CMAKE_COMMAND} -E touch ${_assets_npm}/installed.stamp
  DEPENDS ${_assets_src}/package.json ${_assets_src}/package-lock.json
  COMMENT "npm: installing the pinned browser scripts")
set(_page_assets "")
set(_page_asset_files "")
foreach(_pair kHomeScript=home.js kUploadScript=upload.js kHomeStyle=home.css kSearchStyle=search.css
        kNotFoundStyle=not_found.css kNotFoundScript=not_found.js)
  string(REPLACE "=" ";" _parts ${_pair})
  list(GET _parts 0 _name)
  list(GET _parts 1 _file)
  list(APPEND _page_assets ${_name}=${_assets_src}/${_file})
  list(APPEND _page_asset_files ${_assets_src}/${_file})
endforeach()
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/assets.cpp
  COMMAND ${VIMO_NODE} ${_assets_src}/embed_assets.js ${CMAKE_CURRENT_BINARY_DIR}/assets.cpp
    kJqueryScript=${_assets_npm}/node_modules/jquery/jquery.min.js
    kSortTableScript=${_assets_npm}/node_modules/sorttable/sorttable.js
    ${_page_assets}
  DEPENDS ${_assets_npm}/installed.stamp ${_assets_src}/embed_assets.js ${_page_asset_files}
  COMMENT "Embedding the browser scripts and styles")
vimo_module(svc_http_assets SOURCES ${CMAKE_CURRENT_BINARY_DIR}/assets.cpp)
