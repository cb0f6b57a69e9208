# Builds the browser application (npm + Vite) into ${TERVANO_WEBUI_DIST}.
#
#   include(${PROJECT_SOURCE_DIR}/webui/webui.cmake)
#   add_dependencies(<consumer> tervano_webui)   # or DEPENDS ${TERVANO_WEBUI_STAMP} in a custom command
#
# The build runs in a copy under the build directory, so the source tree gets no node_modules or
# dist from it and several build directories do not disturb each other. `npm ci` runs again only
# when package.json or package-lock.json change; the bundle is rebuilt only when a file it is made
# from changes (package.json among them: the page shows its version), and ${TERVANO_WEBUI_STAMP}
# is touched after every rebuild. The unit tests run in the copy too: a changed test file is copied
# there by the next build, without rebuilding the bundle.

find_program(TERVANO_NPM npm REQUIRED)

set(TERVANO_WEBUI_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TERVANO_WEBUI_DIST ${CMAKE_BINARY_DIR}/webui-dist)
set(TERVANO_WEBUI_STAMP ${CMAKE_BINARY_DIR}/webui-build.stamp)
set(_webui_work ${CMAKE_BINARY_DIR}/webui-work)

set(_webui_manifests
  ${TERVANO_WEBUI_SOURCE_DIR}/package.json
  ${TERVANO_WEBUI_SOURCE_DIR}/package-lock.json
  ${TERVANO_WEBUI_SOURCE_DIR}/.npmrc)
set(_webui_config
  ${TERVANO_WEBUI_SOURCE_DIR}/index.html
  ${TERVANO_WEBUI_SOURCE_DIR}/vite.config.js
  ${TERVANO_WEBUI_SOURCE_DIR}/vite.plugins.js)
file(GLOB_RECURSE _webui_sources CONFIGURE_DEPENDS
  ${TERVANO_WEBUI_SOURCE_DIR}/src/*
  ${TERVANO_WEBUI_SOURCE_DIR}/public/*)
# Unit tests are not part of the bundle; editing them need not rebuild it.
set(_webui_tests ${_webui_sources})
list(FILTER _webui_tests INCLUDE REGEX "\\.test\\.js$")
list(FILTER _webui_sources EXCLUDE REGEX "\\.test\\.js$")

add_custom_command(
  OUTPUT ${_webui_work}/npm-ci.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_webui_work}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_webui_manifests} ${_webui_work}
  COMMAND ${CMAKE_COMMAND} -E chdir ${_webui_work} ${TERVANO_NPM} ci --no-audit --no-fund
  COMMAND ${CMAKE_COMMAND} -E touch ${_webui_work}/npm-ci.stamp
  DEPENDS ${_webui_manifests}
  COMMENT "webui: npm ci"
  VERBATIM)

add_custom_command(
  OUTPUT ${TERVANO_WEBUI_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_webui_work}/src ${_webui_work}/public
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${TERVANO_WEBUI_SOURCE_DIR}/src ${_webui_work}/src
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${TERVANO_WEBUI_SOURCE_DIR}/public ${_webui_work}/public
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_webui_config} ${_webui_work}
  COMMAND ${CMAKE_COMMAND} -E chdir ${_webui_work}
          ${TERVANO_NPM} run build -- --outDir ${TERVANO_WEBUI_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${TERVANO_WEBUI_STAMP}
  DEPENDS ${_webui_work}/npm-ci.stamp ${_webui_sources} ${_webui_config}
  COMMENT "webui: vite build into ${TERVANO_WEBUI_DIST}"
  VERBATIM)

# After the bundle (whose copy of src/ it refreshes), so that the two never copy at the same time.
add_custom_command(
  OUTPUT ${_webui_work}/unit-tests.stamp
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${TERVANO_WEBUI_SOURCE_DIR}/src ${_webui_work}/src
  COMMAND ${CMAKE_COMMAND} -E touch ${_webui_work}/unit-tests.stamp
  DEPENDS ${TERVANO_WEBUI_STAMP} ${_webui_tests}
  COMMENT "webui: unit tests into the build copy"
  VERBATIM)

add_custom_target(tervano_webui DEPENDS ${TERVANO_WEBUI_STAMP} ${_webui_work}/unit-tests.stamp)
