# Run by the test olun_install_package (see CMakeLists.txt): install, check
# the installed files, configure, build and run the consumer project.
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/consumer-build)
set(endpoints ${WORK_DIR}/endpoints)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# The stand-ins refuse an endpoint folder that others can write.
file(MAKE_DIRECTORY ${endpoints})
file(CHMOD ${endpoints} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args}
                COMMAND_ERROR_IS_FATAL ANY)

foreach(file include/Olun_PC_SDK.h lib/libOlun_PC_SDK.so lib/libTambServerManageAPI.so
             lib/MekraPipeVarClient64U_MT.so lib/cmake/OlunPCSDK/OlunPCSDKConfig.cmake
             lib/cmake/OlunPCSDK/OlunPCSDKConfigVersion.cmake lib/cmake/OlunPCSDK/OlunPCSDKTargets.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

set(build_type ${CONFIG})
if(NOT build_type)
  set(build_type Release)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
                  -DCMAKE_BUILD_TYPE=${build_type}
                  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                  "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
                  "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
                  -DCMAKE_PREFIX_PATH=${prefix} -DOLUN_EXPECTED_PREFIX=${prefix} -DOLUN_EXPECTED_VERSION=${VERSION}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${consumer_build} ${config_args}
                COMMAND_ERROR_IS_FATAL ANY)

# Neither the installed files nor a consumer built against them may look for
# libraries in the working directory.
execute_process(COMMAND ${CMAKE_COMMAND} "-DDIRS=${prefix};${consumer_build}"
                        -P ${CMAKE_CURRENT_LIST_DIR}/../../platform/library/check_runpath.cmake
                COMMAND_ERROR_IS_FATAL ANY)

# Nothing but the package may help the consumer find the SDK.
foreach(program olun_consumer_c olun_consumer_cpp)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH OLUN_EMU_DIR=${endpoints}
                          ${consumer_build}/${program}
                  COMMAND_ECHO STDOUT
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# The SDK alone (component sdk, as the SDK archive holds it) has no
# server-management library beside it: the package says so when the
# consumer is configured, with what to do, rather than the link failing.
set(sdk_only ${WORK_DIR}/sdk-only)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${sdk_only} --component sdk ${config_args}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/sdk-only-build -G ${GENERATOR}
                  -DCMAKE_BUILD_TYPE=${build_type}
                  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                  -DCMAKE_PREFIX_PATH=${sdk_only}
                RESULT_VARIABLE result
                OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
# CMake wraps the message: one space for each run of white space.
string(REGEX REPLACE "[ \n]+" " " output "${output}")
foreach(expected "libTambServerManageAPI.so beside it, and it is not there" "unpack the emulator archive"
                 "--component emulated")
  if(result EQUAL 0 OR NOT output MATCHES "${expected}")
    message(FATAL_ERROR "configuring against the SDK alone (${result}) did not say \"${expected}\":\n${output}")
  endif()
endforeach()
# With the stand-in installed beside it, the same configure succeeds.
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${sdk_only} --component emulated
                        ${config_args}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/sdk-only-build -G ${GENERATOR}
                  -DCMAKE_PREFIX_PATH=${sdk_only}
                OUTPUT_QUIET
                COMMAND_ERROR_IS_FATAL ANY)
