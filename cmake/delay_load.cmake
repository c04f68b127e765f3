# System DLLs that orvane-browser loads only when first used. Libraries link
# `orvane_sys_<lib>`; a program with the property ORVANE_DELAY_LOAD gets the
# delay-load library made here instead of the normal import library.
set(ORVANE_DELAY_LOADED
  "ADVAPI32.dll=advapi32"
  "dbghelp.dll=dbghelp"
  "USER32.dll=user32"
  "SHELL32.dll=shell32"
  "ole32.dll=ole32"
  "WINMM.dll=winmm"
  "SHLWAPI.dll=shlwapi"
  "api-ms-win-core-synch-l1-2-0.dll=synchronization"
  "WINHTTP.dll=winhttp"
  "USERENV.dll=userenv"
  "api-ms-win-power-base-l1-1-0.dll=powrprof")

set(_delay_outputs)
foreach(entry ${ORVANE_DELAY_LOADED})
  string(REPLACE "=" ";" parts ${entry})
  list(GET parts 0 dll)
  list(GET parts 1 lib)
  set(def ${CMAKE_BINARY_DIR}/delayload/${lib}.def)
  set(out ${CMAKE_BINARY_DIR}/lib/lib${lib}_delay.a)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/make-delay-lib.sh ${dll} /usr/x86_64-w64-mingw32/lib/lib${lib}.a ${def} ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/make-delay-lib.sh
    COMMENT "Delay-load library for ${dll}")
  list(APPEND _delay_outputs ${out})
  add_library(orvane_sys_${lib} INTERFACE)
  target_link_libraries(orvane_sys_${lib} INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:ORVANE_DELAY_LOAD>>,${out},${lib}>")
endforeach()
add_custom_target(delay_load_libraries DEPENDS ${_delay_outputs})

function(orvane_delay_load target)
  set_target_properties(${target} PROPERTIES ORVANE_DELAY_LOAD ON)
  add_dependencies(${target} delay_load_libraries)
  # Libraries that use these DLLs only through mingw's default libraries
  # still get the delay-load form, placed before the defaults.
  foreach(entry ${ORVANE_DELAY_LOADED})
    string(REPLACE "=" ";" parts ${entry})
    list(GET parts 1 lib)
    target_link_libraries(${target} PRIVATE orvane_sys_${lib})
  endforeach()
endfunction()
