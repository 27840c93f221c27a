# One Wine prefix per build tree, created once per test run by a fixture and shut down after.
# Included from several directories; the fixture is defined once, by the first.
include_guard(GLOBAL)
find_program(WINE_PROGRAM wine REQUIRED)
find_program(WINESERVER_PROGRAM wineserver REQUIRED)
set(KELT_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE INTERNAL "")
set(KELT_WINE_ENV "WINEPREFIX=${KELT_WINEPREFIX};WINEDEBUG=-all;LANG=C.UTF-8" CACHE INTERNAL "")

# One server serves every test that runs Wine, from the start to the stop (see wine_prefix.sh).
add_test(NAME wine_prefix_start COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.sh start
  ${WINE_PROGRAM} ${WINESERVER_PROGRAM} ${CMAKE_BINARY_DIR}/wine_prefix.log)
set_tests_properties(wine_prefix_start PROPERTIES
  ENVIRONMENT "${KELT_WINE_ENV}" FIXTURES_SETUP wine TIMEOUT 300)
add_test(NAME wine_prefix_stop
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.sh stop ${WINESERVER_PROGRAM})
set_tests_properties(wine_prefix_stop PROPERTIES
  ENVIRONMENT "${KELT_WINE_ENV}" FIXTURES_CLEANUP wine)

function(kelt_wine_test name)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${KELT_WINE_ENV}" FIXTURES_REQUIRED wine)
endfunction()
