# Run by the test olun_script_usage: every script answers --help with its
# usage and nothing else, and those of STRICT refuse an unknown argument.
# The scripts run with a PATH that holds only what printing the usage needs,
# so one that went on to build or install something fails here. SCRIPTS and
# STRICT are paths relative to SOURCE_DIR; a script of scripts/ missing from
# SCRIPTS fails the test, so that none goes unchecked.
cmake_minimum_required(VERSION 3.25)

file(GLOB present RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/scripts/*)
foreach(script IN LISTS present)
  if(NOT script IN_LIST SCRIPTS)
    message(FATAL_ERROR "${script} is not in the list of tests/build/scripts/CMakeLists.txt")
  endif()
endforeach()

set(tools ${WORK_DIR}/tools)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${tools})
foreach(tool bash sed dirname)
  find_program(path ${tool} NO_CACHE REQUIRED)
  file(CREATE_LINK ${path} ${tools}/${tool} SYMBOLIC)
  unset(path)
endforeach()

set(failed "")
foreach(shown IN LISTS SCRIPTS)
  set(script ${SOURCE_DIR}/${shown})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PATH=${tools} ${script} --help
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  # The usage is the script's opening comment: its first line names the
  # script, and no line of code follows it.
  if(NOT result EQUAL 0 OR NOT errors STREQUAL "" OR NOT output MATCHES "^Usage: ${shown}( |\n)"
     OR output MATCHES "set -e|\\$\\(|\\$0")
    list(APPEND failed "${shown} --help")
    message("${shown} --help gave ${result}:\n${output}${errors}")
  endif()
endforeach()

foreach(shown IN LISTS STRICT)
  set(script ${SOURCE_DIR}/${shown})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PATH=${tools} ${script} --no-such-option
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 2 OR NOT output STREQUAL "" OR NOT errors MATCHES "unknown argument --no-such-option")
    list(APPEND failed "${shown} --no-such-option")
    message("${shown} --no-such-option gave ${result}:\n${output}${errors}")
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "failed: ${failed}")
endif()
