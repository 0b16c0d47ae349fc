# The web interface, included by the shell's CMakeLists: `npm ci` when the lock changes, then
# `vite build` into the build tree. The shell embeds the output and the tests run Vitest and
# Playwright against it.
find_program(NODE_EXECUTABLE node REQUIRED)
find_program(NPM_EXECUTABLE npm REQUIRED)
execute_process(COMMAND ${NODE_EXECUTABLE} -e "const [a,b]=process.versions.node.split('.').map(Number);process.exit(a>20||(a===20&&b>=19)?0:1)"
  RESULT_VARIABLE node_too_old)
if(node_too_old)
  message(FATAL_ERROR "the interface build needs Node.js 20.19 or newer (scripts/deps.sh tells how to get it)")
endif()

set(NUVRA_ACCOUNT_SITE "https://account.nuvra.invalid" CACHE STRING "Address of the Nuvra account site shown by the sign-in dialog")
set(NUVRA_YGGDRASIL_HOST "https://auth.nuvra.invalid" CACHE STRING "Default Yggdrasil-compatible authentication server offered for game accounts")

set(ui_src ${CMAKE_CURRENT_LIST_DIR})
set(ui_out ${CMAKE_BINARY_DIR}/ui)
file(MAKE_DIRECTORY ${ui_out})

# The page may talk to the crash-report service: a set address adds its origin to connect-src of the
# page's content policy (config/app.json's @NUVRA_CRASH_CONNECT@). The tests read the result.
function(nuvra_dsn_origin dsn out)
  set(origin "")
  if(dsn MATCHES "^([a-z]+)://[^@/]+@([^/]+)/")
    set(origin " ${CMAKE_MATCH_1}://${CMAKE_MATCH_2}")
  elseif(dsn)
    message(FATAL_ERROR "NUVRA_CRASH_DSN must read scheme://KEY@HOST/PROJECT")
  endif()
  set(${out} "${origin}" PARENT_SCOPE)
endfunction()
nuvra_dsn_origin("${NUVRA_CRASH_DSN}" NUVRA_CRASH_CONNECT)
configure_file(${CMAKE_SOURCE_DIR}/config/app.json ${ui_out}/app.json @ONLY)
set(UI_DIST ${ui_out}/dist)
set(UI_DIST_STAMP ${ui_out}/dist.stamp)

add_custom_command(OUTPUT ${ui_out}/npm-ci.stamp
  COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --prefer-offline --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${ui_out}/npm-ci.stamp
  WORKING_DIRECTORY ${ui_src}
  DEPENDS ${ui_src}/package-lock.json ${ui_src}/package.json
  COMMENT "Installing the interface's packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${ui_src}/src/* ${ui_src}/public/* ${ui_src}/build/*)
add_custom_command(OUTPUT ${ui_out}/dist.stamp
  COMMAND ${NODE_EXECUTABLE} node_modules/typescript/bin/tsc --noEmit -p .
  COMMAND ${CMAKE_COMMAND} -E env
    NUVRA_CRASH_DSN=${NUVRA_CRASH_DSN}
    NUVRA_DOWNLOAD_HOST=${NUVRA_DOWNLOAD_HOST}
    NUVRA_ACCOUNT_SITE=${NUVRA_ACCOUNT_SITE}
    NUVRA_YGGDRASIL_HOST=${NUVRA_YGGDRASIL_HOST}
    VITE_CONFIG_NATIVE_IGNORE_WARNING=true
    ${NODE_EXECUTABLE} node_modules/vite/bin/vite.js build --outDir ${ui_out}/dist --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${ui_out}/dist.stamp
  WORKING_DIRECTORY ${ui_src}
  DEPENDS ${ui_out}/npm-ci.stamp ${ui_sources} ${ui_src}/index.html ${ui_src}/vite.config.ts ${ui_src}/tsconfig.json
  COMMENT "Building the interface (vite build)"
  VERBATIM)
add_custom_target(ui_dist DEPENDS ${ui_out}/dist.stamp)

if(NUVRA_TESTS)
  # The test pages (primitive gallery, screen harness) in a directory of their own, never embedded. Their
  # crash reports go to a receiver on 127.0.0.1 that the browser tests stand in for.
  set(UI_TEST_DSN "http://0123456789abcdef0123456789abcdef@127.0.0.1:7357/4")
  block()
    nuvra_dsn_origin("${UI_TEST_DSN}" NUVRA_CRASH_CONNECT)
    configure_file(${CMAKE_SOURCE_DIR}/config/app.json ${ui_out}/test-app.json @ONLY)
  endblock()
  add_custom_command(OUTPUT ${ui_out}/test-dist.stamp
    COMMAND ${CMAKE_COMMAND} -E env
      NUVRA_CRASH_DSN=${UI_TEST_DSN}
      NUVRA_ACCOUNT_SITE=${NUVRA_ACCOUNT_SITE}
      NUVRA_YGGDRASIL_HOST=${NUVRA_YGGDRASIL_HOST}
      VITE_CONFIG_NATIVE_IGNORE_WARNING=true
      ${NODE_EXECUTABLE} node_modules/vite/bin/vite.js build --mode test --outDir ${ui_out}/test-dist --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${ui_out}/test-dist.stamp
    WORKING_DIRECTORY ${ui_src}
    DEPENDS ${ui_out}/npm-ci.stamp ${ui_sources} ${ui_src}/gallery.html ${ui_src}/harness.html ${ui_src}/vite.config.ts
    COMMENT "Building the interface's test pages (vite build --mode test)"
    VERBATIM)
  add_custom_target(ui_test_dist ALL DEPENDS ${ui_out}/test-dist.stamp)
endif()

if(NUVRA_TESTS)
  # The interface's tests as many CTest entries, so that CTest runs them side by side. Each has its own
  # time limit: far more than five times its time alone on a quiet machine (the seconds below), as
  # it must hold on a machine that is busy with everything else too. COST lets CTest start the long
  # ones first on a fresh tree, before it has timings of its own; PROCESSORS is what one keeps busy
  # (a browser test: Node.js and Chromium; a Vitest entry: its workers).
  function(nuvra_ui_test name seconds limit processors)
    add_test(NAME ${name} COMMAND ${ARGN} WORKING_DIRECTORY ${ui_src})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} COST ${seconds} PROCESSORS ${processors} LABELS ui
      ENVIRONMENT "NUVRA_INVOKE=$<TARGET_FILE:nuvra-invoke>;NUVRA_UI_DIST=${ui_out}/dist;NUVRA_APP_CONFIG=${ui_out}/app.json;NUVRA_UI_TEST_DIST=${ui_out}/test-dist;NUVRA_UI_TEST_CONFIG=${ui_out}/test-app.json")
  endfunction()

  # Unit tests of the interface (jsdom), all in one entry: Vitest runs its files side by side itself,
  # and gives each worker 60 s to start. Two workers that each run file after file start twice in
  # all, which holds on a machine crowded past five runnable threads a core, where four workers, or
  # a worker per file, did not start in time. The table test compares the native command table with
  # ApiClient.
  nuvra_ui_test(ui_vitest 34 900 2 ${NODE_EXECUTABLE} node_modules/vitest/vitest.mjs run --reporter=dot --maxWorkers=2)

  # The built page in headless Chromium, served with the shell's content policy: one entry per file
  # of e2e/. Each entry launches its own browser, with its own profile in a temporary folder, and
  # serves the pages on a port the system picks; the crash receiver's address on 127.0.0.1:7357 is
  # answered inside the browser, never by a real port, so the entries can run side by side.
  set(ui_e2e_entries
    # file          seconds limit
    "bidi           30      900"
    "catalogue      36      900"
    "contrast       10      600"
    "crash          11      600"
    "frame          60      900"
    "gallery        18      600"
    "instance-page  14      600"
    "instances      32      900"
    "layout         30      900"
    "page           36      900"
    "rows           120     900"
    "servers        37      900"
    "settings       34      900"
  )
  file(GLOB ui_e2e_files CONFIGURE_DEPENDS RELATIVE ${ui_src}/e2e ${ui_src}/e2e/*.test.mjs)
  foreach(entry IN LISTS ui_e2e_entries)
    string(REGEX REPLACE " +" ";" entry "${entry}")
    list(POP_FRONT entry stem seconds limit)
    if(NOT ${stem}.test.mjs IN_LIST ui_e2e_files)
      message(FATAL_ERROR "ui/ui.cmake names a browser test e2e/${stem}.test.mjs that is not there")
    endif()
    list(REMOVE_ITEM ui_e2e_files ${stem}.test.mjs)
    string(REPLACE "-" "_" name "ui_playwright_${stem}")
    nuvra_ui_test(${name} ${seconds} ${limit} 2 ${NODE_EXECUTABLE} --test --test-reporter=spec e2e/${stem}.test.mjs)
  endforeach()
  if(ui_e2e_files)
    message(FATAL_ERROR "give the browser tests ${ui_e2e_files} their entries in ui/ui.cmake (ui_e2e_entries)")
  endif()
endif()
