# What configure says of a library it does not find, as the user reads it:
# each case runs rotation_dependency() in a cmake of its own, with or
# without pkg-config, and checks what it prints and whether it fails.
#   cmake -DROTATION_SOURCE_DIR=<source> -P dependencies_test.cmake
if(DEFINED case_wanted)
  # One case, in its own cmake.
  include("${ROTATION_SOURCE_DIR}/cmake/dependencies.cmake")
  rotation_dependency(EXAMPLE rotation-no-such-library 1.0 FOR "tonlist --example"
    DEBIAN librotation-example-dev)
  return()
endif()

find_program(pkg_config pkg-config)
# pkg-config: "none", a path that is no program, or "found"; wanted: AUTO
# or ON; then whether configure fails, and what it must and must not say.
set(cases
  "none|AUTO|0|pkg-config, through which rotation-no-such-library >= 1.0 is found, is not installed \\(Debian: pkg-config, and librotation-example-dev|not found through pkg-config"
  "none|ON|1|ROTATION_WITH_EXAMPLE is ON, but pkg-config, through which [^ ]+ >= 1.0 is found, is not installed \\(Debian: pkg-config,|not found through pkg-config"
  "found|AUTO|0|Without librotation-no-such-library, this build has no tonlist --example \\(rotation-no-such-library >= 1.0 not found through pkg-config \\(Debian: librotation-example-dev\\)|is not installed")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 tool)
  list(GET fields 1 wanted)
  list(GET fields 2 fails)
  list(GET fields 3 says)
  list(GET fields 4 never)
  if(tool STREQUAL "found")
    if(NOT pkg_config)
      message(STATUS "skipped: ${tool} ${wanted} (no pkg-config here)")
      continue()
    endif()
    set(tool_arg "-DPKG_CONFIG_EXECUTABLE=${pkg_config}")
  else()
    set(tool_arg "-DPKG_CONFIG_EXECUTABLE=/nonexistent/pkg-config")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" ${tool_arg} -Dcase_wanted=${wanted}
      -DROTATION_WITH_EXAMPLE=${wanted}
      "-DROTATION_SOURCE_DIR=${ROTATION_SOURCE_DIR}" -P "${CMAKE_CURRENT_LIST_FILE}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # cmake wraps its messages at 80 columns.
  string(REGEX REPLACE "[ \n]+" " " out "${out}")
  set(failed 0)
  if(NOT result EQUAL 0)
    set(failed 1)
  endif()
  if(NOT failed EQUAL fails OR NOT out MATCHES "${says}" OR out MATCHES "${never}")
    message(SEND_ERROR "pkg-config ${tool}, ${wanted}: exit ${result}, said: ${out}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
