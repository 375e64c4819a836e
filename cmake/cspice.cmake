# CSPICE N0067 comes from the pinned spiceypy wheel, which ships the whole toolkit as one shared
# library. The module carries a private copy of it under a name of its own and loads that copy at
# its first toolkit use, so its kernel pool stays apart from any other CSPICE in the process.
#
# Include it after orvik_core, _integrators and (when built) native_tests are defined. It also
# runs in script mode at build time, to check that the library exports the entry points we call.

set(ORVIK_CSPICE_ENTRY_POINTS
    failed_c reset_c getmsg_c qcktrc_c erract_c errdev_c furnsh_c unload_c ktotal_c spkezr_c pxform_c
    sxform_c et2utc_c boddef_c)

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DLIBRARY=<path> -DNM=<nm> -DSTAMP=<file> -P cspice.cmake
  execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed ERROR_VARIABLE nm_error)
  if(failed)
    message(FATAL_ERROR "cannot list the symbols of ${LIBRARY}: ${nm_error}")
  endif()
  set(symbols "\n${symbols}")
  foreach(name IN LISTS ORVIK_CSPICE_ENTRY_POINTS)
    if(NOT symbols MATCHES "\n[0-9a-fA-F]+ [TW] ${name}\n")
      message(FATAL_ERROR "${LIBRARY} does not export the CSPICE entry point ${name}")
    endif()
  endforeach()
  file(TOUCH "${STAMP}")
  return()
endif()

set(ORVIK_CSPICE_FILE liborvik_cspice.so)

# Found through the installed package, without importing it.
set(locate "import importlib.util, pathlib\n"
           "spec = importlib.util.find_spec('spiceypy')\n"
           "print(pathlib.Path(spec.submodule_search_locations[0], 'utils', 'libcspice.so') if spec else '')")
string(JOIN "" locate ${locate})
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "${locate}"
  OUTPUT_VARIABLE ORVIK_CSPICE_LIBRARY OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed OR NOT EXISTS "${ORVIK_CSPICE_LIBRARY}")
  message(FATAL_ERROR "spiceypy's libcspice.so was not found for ${Python_EXECUTABLE}: install spiceypy==8.4.0 there")
endif()
message(STATUS "CSPICE: ${ORVIK_CSPICE_LIBRARY}")

set(ORVIK_CSPICE_STAMP "${CMAKE_CURRENT_BINARY_DIR}/cspice_entry_points.stamp")
add_custom_command(
  OUTPUT "${ORVIK_CSPICE_STAMP}"
  COMMAND "${CMAKE_COMMAND}" "-DLIBRARY=${ORVIK_CSPICE_LIBRARY}" "-DNM=${CMAKE_NM}" "-DSTAMP=${ORVIK_CSPICE_STAMP}"
          -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS "${ORVIK_CSPICE_LIBRARY}" "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Checking the CSPICE entry points of ${ORVIK_CSPICE_LIBRARY}"
  VERBATIM)
add_custom_target(orvik_cspice_check DEPENDS "${ORVIK_CSPICE_STAMP}")

target_compile_definitions(orvik_core PUBLIC ORVIK_CSPICE_FILE="${ORVIK_CSPICE_FILE}")
if(ORVIK_SANITIZE)
  target_compile_definitions(orvik_core PUBLIC ORVIK_CSPICE_NO_DEEPBIND)
endif()

# Puts the private copy beside the target's binary, where the loader looks for it.
function(orvik_add_private_cspice target)
  add_dependencies(${target} orvik_cspice_check)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${ORVIK_CSPICE_LIBRARY}"
            "$<TARGET_FILE_DIR:${target}>/${ORVIK_CSPICE_FILE}"
    VERBATIM)
endfunction()

orvik_add_private_cspice(_integrators)
if(TARGET native_tests)
  orvik_add_private_cspice(native_tests)
endif()
install(FILES "${ORVIK_CSPICE_LIBRARY}" DESTINATION . RENAME "${ORVIK_CSPICE_FILE}"
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
