# orvane_test(NAME SOURCES... [LIBS libs...])
# A GoogleTest program run under Wine; its cases are discovered after linking.
function(orvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gmock gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120
    ENVIRONMENT "ORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# orvane_host_test(NAME COMMAND...): a test driven from the Linux side
# (Python readers, lldb, gcab) that needs the Wine fixture.
function(orvane_host_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120
    ENVIRONMENT "ORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};WINE_RUN_PREFIX=${ORVANE_WINE_PREFIX};ORVANE_WINE_RUN=${ORVANE_WINE_RUN}")
endfunction()
