# orvane_test(NAME [TIMEOUT SECONDS] SOURCES... [LIBS libs...])
# A GoogleTest program run under Wine; its cases are discovered after linking.
function(orvane_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gmock gtest_main)
  # The test program's own code only: what it tests comes from the libraries,
  # built at the full level. Test code is mostly GoogleTest's templates, which
  # build in two thirds of the time at -O1, with the same warnings.
  target_compile_options(${name} PRIVATE -O1)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${ORVANE_UNITY_BUILD})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# orvane_host_test(NAME COMMAND...): a test driven from the Linux side
# (Python readers, LLVM's tools from ORVANE_LLVM_BIN, gcab) that needs the
# Wine fixture.
function(orvane_host_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120
    ENVIRONMENT "ORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};WINE_RUN_PREFIX=${ORVANE_WINE_PREFIX};ORVANE_WINE_RUN=${ORVANE_WINE_RUN};ORVANE_LLVM_BIN=${ORVANE_LLVM_BIN}")
endfunction()

# orvane_check_folders(): one folder, one library. Every target builds only
# the sources of its own folder (the nearest folder above a file that has a
# CMakeLists.txt), or the configure fails: code of another folder comes in by
# linking that folder's library. The test no_symbol_in_two_libraries then
# checks the static libraries for a symbol defined in two of them.
function(orvane_check_folders)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(problems "")
  set(archives "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        list(APPEND archives $<TARGET_FILE:${target}>)
      endif()
      get_target_property(sources ${target} SOURCES)
      if(NOT sources)
        continue()
      endif()
      foreach(source ${sources})
        if(source MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE file)
        cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${file} NORMALIZE generated)
        if(generated)
          continue()
        endif()
        cmake_path(GET file PARENT_PATH owner)
        while(NOT EXISTS ${owner}/CMakeLists.txt AND NOT owner STREQUAL CMAKE_SOURCE_DIR)
          cmake_path(GET owner PARENT_PATH owner)
        endwhile()
        if(NOT owner STREQUAL dir)
          file(RELATIVE_PATH rel_file ${CMAKE_SOURCE_DIR} ${file})
          file(RELATIVE_PATH rel_owner ${CMAKE_SOURCE_DIR} ${owner})
          string(APPEND problems "\n  ${target} builds ${rel_file}, which belongs to ${rel_owner}/")
        endif()
      endforeach()
    endforeach()
  endwhile()
  if(problems)
    message(FATAL_ERROR "Sources built outside their folder (link that folder's library):${problems}")
  endif()
  add_test(NAME no_symbol_in_two_libraries
    COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/check-archive-symbols.py ${CMAKE_OBJDUMP} ${archives})
endfunction()

# Every program and library is stripped as a product ships it, its debug
# information (DWARF and COFF symbols) kept in NAME.debug beside it and named
# by a GNU debug link: Wine maps a module's debug sections with the rest and
# pages them in. Part of the link step, so that no build leaves one unstripped.
foreach(rule CMAKE_CXX_LINK_EXECUTABLE CMAKE_CXX_CREATE_SHARED_LIBRARY)
  list(APPEND ${rule}
    "${CMAKE_OBJCOPY} --only-keep-debug <TARGET> <TARGET>.debug"
    "${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=<TARGET>.debug <TARGET>")
endforeach()
