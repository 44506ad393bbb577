# The desk's web frontend: an npm project built into static files that the desk embeds.
#
# Defines the target `brimvale_desk_frontend` (part of ALL) whose property BRIMVALE_DIST_DIR
# names the folder of built files, and registers the frontend's tests with CTest. `npm ci` runs
# only when package.json or the lock file changed, and the build only when a source changed.
include_guard(GLOBAL)

option(BRIMVALE_BUILD_DESK_FRONTEND "Build and test the desk web frontend (needs node and npm)" ON)
if(NOT BRIMVALE_BUILD_DESK_FRONTEND)
  return()
endif()

find_program(BRIMVALE_NPM npm)
if(NOT BRIMVALE_NPM)
  message(WARNING "npm not found: the desk web frontend is not built (scripts/setup.sh installs it)")
  return()
endif()

set(_fe_src "${PROJECT_SOURCE_DIR}/bins/brimvale-desk/frontend")
set(_fe_bin "${PROJECT_BINARY_DIR}/desk-frontend")
set(BRIMVALE_DESK_FRONTEND_DIST "${_fe_bin}/dist")

add_custom_command(
  OUTPUT "${_fe_bin}/npm-ci.stamp"
  COMMAND "${BRIMVALE_NPM}" ci --no-audit --no-fund --loglevel=error
  COMMAND "${CMAKE_COMMAND}" -E touch "${_fe_bin}/npm-ci.stamp"
  DEPENDS "${_fe_src}/package.json" "${_fe_src}/package-lock.json"
  WORKING_DIRECTORY "${_fe_src}"
  COMMENT "Desk frontend: npm ci"
  VERBATIM)

file(GLOB_RECURSE _fe_inputs CONFIGURE_DEPENDS
  "${_fe_src}/src/*" "${_fe_src}/static/*")
list(APPEND _fe_inputs
  "${_fe_src}/svelte.config.js" "${_fe_src}/vite.config.ts" "${_fe_src}/tsconfig.json")

add_custom_command(
  OUTPUT "${_fe_bin}/build.stamp"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${BRIMVALE_DESK_FRONTEND_DIST}"
  COMMAND "${CMAKE_COMMAND}" -E env "BRIMVALE_FRONTEND_OUT=${BRIMVALE_DESK_FRONTEND_DIST}"
          "${BRIMVALE_NPM}" run --silent build -- --logLevel warn
  COMMAND "${CMAKE_COMMAND}" -E touch "${_fe_bin}/build.stamp"
  DEPENDS "${_fe_bin}/npm-ci.stamp" ${_fe_inputs}
  WORKING_DIRECTORY "${_fe_src}"
  COMMENT "Desk frontend: build"
  VERBATIM)

add_custom_target(brimvale_desk_frontend ALL DEPENDS "${_fe_bin}/build.stamp")
set_target_properties(brimvale_desk_frontend PROPERTIES BRIMVALE_DIST_DIR "${BRIMVALE_DESK_FRONTEND_DIST}")

if(BRIMVALE_BUILD_TESTS)
  add_test(NAME desk_frontend_unit
    COMMAND "${BRIMVALE_NPM}" run --silent test
    WORKING_DIRECTORY "${_fe_src}")
  set_tests_properties(desk_frontend_unit PROPERTIES TIMEOUT 300 ENVIRONMENT "NO_COLOR=1")

  find_program(BRIMVALE_CHROMIUM NAMES chromium chromium-browser)
  if(BRIMVALE_CHROMIUM)
    add_test(NAME desk_frontend_pages
      COMMAND "${BRIMVALE_NPM}" run --silent test:pages
      WORKING_DIRECTORY "${_fe_src}")
    set_tests_properties(desk_frontend_pages PROPERTIES
      TIMEOUT 900
      ENVIRONMENT "NO_COLOR=1;BRIMVALE_CHROMIUM=${BRIMVALE_CHROMIUM};BRIMVALE_FRONTEND_OUT=${BRIMVALE_DESK_FRONTEND_DIST};BRIMVALE_FRONTEND_SHOTS=${_fe_bin}/screenshots")
  else()
    message(WARNING "chromium not found: the desk frontend's page tests are not registered")
  endif()
endif()
