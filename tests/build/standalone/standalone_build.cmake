# Run by the test olun_standalone_build. Two builds, neither of which may
# look for a test or benchmark library:
#  - this project at the top level with every optional part turned off
#    (configured only: the same targets are built by the second);
#  - a project that adds this one with add_subdirectory and sets no option,
#    built whole, its program run.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
set(unfindable
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_GMock=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
set(common -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${unfindable})

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/top ${common}
                  -DOLUN_BUILD_TESTS=OFF -DOLUN_BUILD_BENCHMARKS=OFF -DOLUN_BUILD_FUZZ_REPLAYS=OFF
                  -DOLUN_BUILD_EXAMPLES=OFF -DOLUN_BUILD_BINDINGS=OFF
                COMMAND_ERROR_IS_FATAL ANY)

execute_process(COMMAND ${CMAKE_COMMAND} -S ${PARENT_DIR} -B ${WORK_DIR}/parent ${common}
                  -DOLUN_SDK_SOURCE_DIR=${SOURCE_DIR}
                COMMAND_ERROR_IS_FATAL ANY)
# The defaults a parent project gets: everything optional off, and the
# emulated world on, for the stand-in the SDK links.
file(STRINGS ${WORK_DIR}/parent/CMakeCache.txt options REGEX "^OLUN_BUILD_[A-Z]+:BOOL=")
foreach(option IN LISTS options)
  if(option MATCHES "^OLUN_BUILD_EMULATED:")
    set(expected ON)
  else()
    set(expected OFF)
  endif()
  if(NOT option MATCHES "=${expected}$")
    message(FATAL_ERROR "in a parent project ${option}; expected ${expected}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/parent --parallel 2
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WORK_DIR}/parent/olun_parent_app
                OUTPUT_VARIABLE output
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT output MATCHES "^Olun PC SDK 1\\.0\\.1 \\(20240829\\)")
  message(FATAL_ERROR "olun_parent_app printed: ${output}")
endif()
