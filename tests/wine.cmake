# The Windows build's tests run under Wine in a private prefix, made by the
# test run (its first start takes a while) and removed at the end.
# run_under_wine(TEST...) gives tests that prefix and Wine's settings.
set(wine_prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)
set(wine_environment
  WINEPREFIX=${wine_prefix}
  WINEDEBUG=-all
  # No Mono or Gecko install prompts while the prefix is made.
  WINEDLLOVERRIDES=mscoree,mshtml=
  # Wine reads Unix arguments and file names in the locale's character set.
  LC_ALL=C.UTF-8)
set(wine_prefix_script ${CMAKE_CURRENT_SOURCE_DIR}/wine_prefix.cmake)
add_test(NAME windows.make_wine_prefix
         COMMAND ${CMAKE_COMMAND} -DACTION=make -DPREFIX=${wine_prefix} -P ${wine_prefix_script})
add_test(NAME windows.remove_wine_prefix
         COMMAND ${CMAKE_COMMAND} -DACTION=remove -DPREFIX=${wine_prefix} -P ${wine_prefix_script})
set_tests_properties(windows.make_wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
set_tests_properties(windows.remove_wine_prefix PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 60)

function(run_under_wine)
  set_tests_properties(${ARGV} PROPERTIES
    ENVIRONMENT "${wine_environment}"
    # Console programs need no display; keep Wine from opening windows.
    ENVIRONMENT_MODIFICATION "DISPLAY=unset:")
endfunction()
run_under_wine(windows.make_wine_prefix windows.remove_wine_prefix)

# The GoogleTest cases of target as tests under Wine, named prefix<case>.
# They are found from the sources, as listing them would start Wine at build
# time.
function(add_gtests_under_wine target prefix)
  get_target_property(sources ${target} SOURCES)
  gtest_add_tests(TARGET ${target} SOURCES ${sources} TEST_PREFIX ${prefix} TEST_LIST cases)
  set_tests_properties(${cases} PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 180)
  run_under_wine(${cases})
endfunction()
